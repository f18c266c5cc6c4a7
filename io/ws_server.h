// WebSocket server that pushes the newest JPEG frame ("mjpeg", binary messages) and the newest
// detection document ("json", text messages) to every client about 30 times per second. Plain web
// requests on the same port get the viewer page.
#pragma once

#include <libwebsockets.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class WSServer {
public:
    WSServer() = default;
    WSServer(const WSServer&) = delete;
    WSServer& operator=(const WSServer&) = delete;
    // Stops a server still running, so that a process that leaves early does not end with a
    // running service thread.
    ~WSServer();

    // Creates the context listening on port and starts the service thread; true when running.
    // A second call while running returns true and opens nothing.
    bool start(int port);
    // Ends the service thread and destroys the context; nothing when not running.
    void stop();
    void setFrame(const std::vector<unsigned char>& data);
    void setJSON(const std::string& text);

    static int cb_mjpeg(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
    static int cb_json(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);

private:
    int onWritableMjpeg(lws* wsi);
    int onWritableJSON(lws* wsi);
    // Keeps the count of open WebSocket connections from the protocols' callbacks.
    void countConnection(lws_callback_reasons reason);
    // Ends a connection with a Close frame while the server stops.
    static int sayGoingAway(lws* wsi);
    void loop();

    lws_context* context = nullptr;
    std::thread service_thread;
    std::atomic<bool> running{false};
    // Service thread only: open WebSocket connections, and whether the server is saying goodbye.
    int open_connections = 0;
    bool going_away = false;
    std::mutex data_mtx;
    std::vector<unsigned char> latest_frame;
    std::string latest_json;
};

// The process-wide server.
extern WSServer g_ws;
