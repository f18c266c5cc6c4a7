// WebSocket server that pushes the newest JPEG frame ("mjpeg", binary messages) and the newest
// detection document ("json", text messages) to every client about 30 times per second. Plain web
// requests on the same port get the viewer page and the operators' pages: /state (JSON),
// /snapshot.jpg (the newest frame) and /metrics (text exposition format), which show the figures
// of the pipeline that start() is given. Each server keeps its own state, so several may run in
// one process.
#pragma once

#include <libwebsockets.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/access_guard.h"
#include "io/events_page.h"
#include "io/pass_schedule.h"
#include "io/pipeline_figures.h"
#include "io/rate_window.h"
#include "io/server_access.h"
#include "io/status_pages.h"

class WSServer {
public:
    WSServer() = default;
    WSServer(const WSServer&) = delete;
    WSServer& operator=(const WSServer&) = delete;
    // Stops a server still running, so that a process that leaves early does not end with a
    // running service thread.
    ~WSServer();

    // Creates the context listening on port and starts the service thread; true when running.
    // pipeline: the figures for the operators' pages, which must outlive the run; without them (a
    // server on its own) the pages show zeros. A second call while running returns true and opens
    // nothing.
    bool start(int port, const PipelineFigures* pipeline = nullptr);
    // Who may connect from the next start() on: the bind address, the accounts and the TLS files
    // (io/ws_access.cpp); limits: when wrong credentials block an address.
    void setAccess(ServerAccess settings, FailureTable::Limits limits = {});
    // Ends the service thread and destroys the context; nothing when not running.
    void stop();
    void setFrame(const std::vector<unsigned char>& data);
    void setJSON(const std::string& text);
    // The detection events that /events and /events/<name>.jpg show; set before start(), it must
    // outlive the run. Without it those paths get 404.
    void setEventsPage(const EventsPage* page) { events_page = page; }
    // The latest /state document, renewed every second while the server runs (empty before);
    // any thread.
    std::string stateDocument();

    static int cb_mjpeg(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
    static int cb_json(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);

private:
    // The pass timer of this server's context; the timer's callback finds the server from it.
    struct PassTimer {
        lws_sorted_usec_list_t sul;
        WSServer* server;
        PassSchedule schedule;
    };
    static void startPass(lws_sorted_usec_list_t* sul);
    // Service thread: takes a sample of the frame counters for the rates once a second.
    void sampleRates();

    int onWritableMjpeg(lws* wsi);
    int onWritableJSON(lws* wsi);
    // Keeps the count of open WebSocket connections of one protocol from its callback.
    void countConnection(lws_callback_reasons reason, int& open);
    // Plain web requests for the operators' pages (GET, HEAD, and OPTIONS for a preflight); other
    // paths get 404, other methods 405.
    int answerHttp(lws* wsi);
    // The body of the next answer, after the head room that lws_write needs.
    template <typename Bytes>
    void setHttpBody(const Bytes& bytes);
    // Status line, headers and, unless the request is HEAD, the body set before; the connection
    // closes after them. any_origin: pages of any origin may read the answer (the operators'
    // pages are read-only, and the viewer may come from elsewhere; with credentials a browser
    // lets no other origin read such an answer).
    int sendHttp(lws* wsi, bool head, unsigned status, const char* type, bool any_origin = false);
    // The answer to a browser's preflight for an operators' page: any origin may GET or HEAD it.
    int sendPreflightAnswer(lws* wsi);
    StatusReading reading();
    // The access hooks (io/ws_access.cpp). applyAccess fills the context's listening address and
    // TLS files; false when the guard cannot be made. admit answers a request without valid
    // credentials (401, 429) and returns non-zero for it, 0 lets it through.
    // addSessionCookie adds the viewer's session cookie to an answer to valid Basic credentials.
    bool applyAccess(lws_context_creation_info& info);
    int admit(lws* wsi);
    int addSessionCookie(lws* wsi, unsigned char** p, unsigned char* end);
    // Ends a connection with a Close frame while the server stops.
    static int sayGoingAway(lws* wsi);
    void loop();

    lws_context* context = nullptr;
    std::thread service_thread;
    std::atomic<bool> running{false};
    const PipelineFigures* figures = nullptr;  // set by start() before the service thread runs
    ServerAccess access;
    FailureTable::Limits failure_limits;
    std::unique_ptr<AccessGuard> guard;  // made by start() when there are accounts
    const EventsPage* events_page = nullptr;   // set before start()
    PassTimer pass_timer{};
    // Service thread only: open WebSocket connections and messages sent per protocol, whether the
    // server is saying goodbye, the rates' samples and the buffers of the web answers.
    int open_mjpeg = 0;
    int open_json = 0;
    uint64_t sent_mjpeg = 0;
    uint64_t sent_json = 0;
    bool going_away = false;
    RateWindow rates;
    std::vector<unsigned char> http_head;
    std::vector<unsigned char> http_body;
    // A message as lws_write takes it: LWS_PRE bytes of room, then the payload. setFrame and
    // setJSON make a new one and swap it in under the lock; the service thread takes the pointer
    // under the lock and writes to its clients without it, so a thread that publishes never waits
    // for the sending (lws_write puts each message's header into the room, on that thread only).
    using Message = std::shared_ptr<std::vector<unsigned char>>;
    static Message make_message(const unsigned char* data, size_t size);
    Message message_of(const Message& latest);
    int writeMessage(lws* wsi, const Message& message, lws_write_protocol kind);
    std::mutex data_mtx;
    Message latest_frame;
    Message latest_json;
    std::string latest_state;
};

// The process-wide server.
extern WSServer g_ws;
