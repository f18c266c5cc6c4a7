// The WebSocket server on libwebsockets: one context, one service thread, two sub-protocols.
#include "io/ws_server.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>
#include <string_view>
#include <system_error>

WSServer g_ws;

namespace {

lws_protocols protocols[] = {
    {"mjpeg", WSServer::cb_mjpeg, 0, 0x400000, 0, nullptr, 0},
    {"json", WSServer::cb_json, 0, 0x40000, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

constexpr auto pass_period = std::chrono::milliseconds(33);

// The viewer page is looked up in "web" below the working directory (the run directory holds a
// copy made by the build, and an installation puts it beside the model directory); a build on
// this machine falls back to the source tree's copy. Looked up once: the mount must stay valid
// while any context uses it.
std::string viewer_root;
lws_http_mount viewer_mount;

bool is_viewer_dir(const std::string& dir) {
    struct stat st;
    return stat((dir + "/index.html").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The operators' pages are answered by the first protocol's HTTP callback; each has its own mount
// so that the viewer's file mount at "/" does not take it. Chained in front of the viewer's.
constexpr const char* page_paths[] = {"/state", "/snapshot.jpg", "/metrics", "/events"};
lws_http_mount page_mounts[std::size(page_paths)];

const lws_http_mount* chain_page_mounts(const lws_http_mount* viewer) {
    for (size_t i = 0; i < std::size(page_paths); ++i) {
        lws_http_mount& m = page_mounts[i];
        std::memset(&m, 0, sizeof m);
        m.mount_next = i + 1 < std::size(page_paths) ? &page_mounts[i + 1] : viewer;
        m.mountpoint = page_paths[i];
        m.mountpoint_len = static_cast<unsigned char>(std::strlen(page_paths[i]));
        m.origin = "mjpeg";  // the protocol whose callback answers
        m.origin_protocol = LWSMPRO_CALLBACK;
    }
    return &page_mounts[0];
}

const lws_http_mount* find_viewer_mount() {
    std::string dir;
    if (is_viewer_dir("web")) {
        dir = "web";
#ifdef VIEWER_FALLBACK_DIR
    } else if (is_viewer_dir(VIEWER_FALLBACK_DIR)) {
        dir = VIEWER_FALLBACK_DIR;
#endif
    } else {
        return nullptr;
    }
    char resolved[PATH_MAX];
    if (realpath(dir.c_str(), resolved) == nullptr) return nullptr;
    viewer_root = resolved;

    std::memset(&viewer_mount, 0, sizeof viewer_mount);
    viewer_mount.mountpoint = "/";
    viewer_mount.mountpoint_len = 1;
    viewer_mount.origin = viewer_root.c_str();
    viewer_mount.def = "index.html";
    viewer_mount.origin_protocol = LWSMPRO_FILE;
    // The first protocol's callback adds headers to the files' answers (the session cookie).
    viewer_mount.protocol = "mjpeg";
    return &viewer_mount;
}

// The server whose context a connection belongs to (the context's user data), or nullptr when the
// library calls without a connection.
WSServer* server_of(lws* wsi) {
    return wsi == nullptr ? nullptr : static_cast<WSServer*>(lws_context_user(lws_get_context(wsi)));
}

// A plain web request that no server answers gets a 404, and its connection closes.
int answer_not_found(lws* wsi) {
    lws_return_http_status(wsi, HTTP_STATUS_NOT_FOUND, nullptr);
    return -1;
}

// The figures of a server that was given no pipeline: nothing counted, no model.
class NoPipeline final : public PipelineFigures {
public:
    RunCounters counters() const override { return {}; }
    StageSummary stages(Clock::time_point) const override { return {}; }
    LastError lastError() const override { return {}; }
    PreviousEnd previousEnd() const override { return {}; }
    std::string modelDirectory() const override { return {}; }
    std::vector<int64_t> modelInputShape() const override { return {}; }
    double uptimeSeconds(Clock::time_point) const override { return 0; }
};
const NoPipeline no_pipeline;

constexpr size_t http_header_room = 1024;

// One header given by its name (lower case, with the colon); non-zero when it does not fit.
int add_header(lws* wsi, const char* name, const char* value, unsigned char** p,
               unsigned char* end) {
    return lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char*>(name),
                                       reinterpret_cast<const unsigned char*>(value),
                                       static_cast<int>(std::strlen(value)), p, end);
}

// OPTIONS, a browser's preflight before a cross-origin read. The library knows the method only
// when it is built with its less common headers; without them such a request is not a page's.
bool is_options_request(lws* wsi) {
#if defined(LWS_WITH_HTTP_UNCOMMON_HEADERS) || defined(LWS_HTTP_HEADERS_ALL)
    return lws_hdr_total_length(wsi, WSI_TOKEN_OPTIONS_URI) > 0;
#else
    (void)wsi;
    return false;
#endif
}

// The header that holds the path of a GET, HEAD or OPTIONS request.
lws_token_indexes uri_token(bool head, bool options) {
#if defined(LWS_WITH_HTTP_UNCOMMON_HEADERS) || defined(LWS_HTTP_HEADERS_ALL)
    if (options) return WSI_TOKEN_OPTIONS_URI;
#else
    (void)options;
#endif
    return head ? WSI_TOKEN_HEAD_URI : WSI_TOKEN_GET_URI;
}

// A connection that has a Close reason (its Close frame sent or about to be, after a protocol
// error of the client) takes no more data while the library waits for the client's answer.
bool is_closing(lws* wsi) { return lws_get_close_length(wsi) > 0; }

}  // namespace

WSServer::~WSServer() { stop(); }

bool WSServer::start(int port, const PipelineFigures* pipeline) {
    if (running.load(std::memory_order_acquire)) return true;
    figures = pipeline != nullptr ? pipeline : &no_pipeline;

    lws_set_log_level(LLL_ERR | LLL_WARN, nullptr);
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.port = port;
    info.protocols = protocols;
    info.user = this;  // the callbacks find their server through the context
    static const lws_http_mount* const mounts = chain_page_mounts(find_viewer_mount());
    info.mounts = mounts;
    if (!applyAccess(info)) return false;

    context = lws_create_context(&info);
    if (context == nullptr) return false;

    running.store(true, std::memory_order_release);
    try {
        service_thread = std::thread(&WSServer::loop, this);
    } catch (const std::system_error&) {
        // No thread could be made (out of threads or memory): the start fails like any other.
        running.store(false, std::memory_order_release);
        lws_context_destroy(context);
        context = nullptr;
        return false;
    }
    return true;
}

void WSServer::stop() {
    if (!running.load(std::memory_order_acquire)) return;
    running.store(false, std::memory_order_release);
    // The service call waits for socket activity; wake it so the loop sees the cleared flag.
    lws_cancel_service(context);
    if (service_thread.joinable()) service_thread.join();
    if (context != nullptr) {
        lws_context_destroy(context);
        context = nullptr;
    }
}

WSServer::Message WSServer::make_message(const unsigned char* data, size_t size) {
    if (size == 0) return nullptr;  // nothing to send
    auto message = std::make_shared<std::vector<unsigned char>>(LWS_PRE + size);
    std::memcpy(message->data() + LWS_PRE, data, size);
    return message;
}

WSServer::Message WSServer::message_of(const Message& latest) {
    std::lock_guard<std::mutex> lock(data_mtx);
    return latest;
}

void WSServer::setFrame(const std::vector<unsigned char>& data) {
    Message message = make_message(data.data(), data.size());
    std::lock_guard<std::mutex> lock(data_mtx);
    latest_frame.swap(message);
}

void WSServer::setJSON(const std::string& text) {
    Message message =
        make_message(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::lock_guard<std::mutex> lock(data_mtx);
    latest_json.swap(message);
}

int WSServer::cb_mjpeg(lws* wsi, lws_callback_reasons reason, void*, void* in, size_t) {
    WSServer* const self = server_of(wsi);
    // Every request, plain or upgrade, passes the access check first; the viewer's files get the
    // session cookie with their headers.
    if (reason == LWS_CALLBACK_FILTER_HTTP_CONNECTION || reason == LWS_CALLBACK_HTTP_CONFIRM_UPGRADE)
        return self != nullptr ? self->admit(wsi) : 0;
    if (reason == LWS_CALLBACK_ADD_HEADERS && self != nullptr) {
        auto* const args = static_cast<lws_process_html_args*>(in);
        return self->addSessionCookie(wsi, reinterpret_cast<unsigned char**>(&args->p),
                                      reinterpret_cast<unsigned char*>(args->p) + args->max_len);
    }
    if (reason == LWS_CALLBACK_HTTP)
        return self != nullptr ? self->answerHttp(wsi) : answer_not_found(wsi);
    // After a file of the viewer the library does not serve a second request on the same
    // connection (it repeats the file's headers and sends no body): close it, the browser opens
    // a new one.
    if (reason == LWS_CALLBACK_HTTP_FILE_COMPLETION) return -1;
    if (self == nullptr) return 0;
    self->countConnection(reason, self->open_mjpeg);
    if (reason == LWS_CALLBACK_SERVER_WRITEABLE) return self->onWritableMjpeg(wsi);
    return 0;
}

int WSServer::cb_json(lws* wsi, lws_callback_reasons reason, void*, void*, size_t) {
    WSServer* const self = server_of(wsi);
    if (self == nullptr) return 0;
    self->countConnection(reason, self->open_json);
    if (reason == LWS_CALLBACK_SERVER_WRITEABLE) return self->onWritableJSON(wsi);
    return 0;
}

void WSServer::countConnection(lws_callback_reasons reason, int& open) {
    if (reason == LWS_CALLBACK_ESTABLISHED) ++open;
    if (reason == LWS_CALLBACK_CLOSED) --open;
}

void WSServer::sampleRates() {
    const auto now = RateWindow::Clock::now();
    if (!rates.due(now)) return;
    const RunCounters c = figures->counters();
    rates.add(now, {c.captured, c.analysed, c.presented});
    // Kept for those who publish the state elsewhere (the MQTT publisher).
    std::string state = state_document(reading());
    std::lock_guard<std::mutex> lock(data_mtx);
    latest_state.swap(state);
}

std::string WSServer::stateDocument() {
    std::lock_guard<std::mutex> lock(data_mtx);
    return latest_state;
}

StatusReading WSServer::reading() {
    const auto now = PipelineFigures::Clock::now();
    StatusReading r;
    r.version = LPD_CAM_VERSION;
    r.uptime_s = figures->uptimeSeconds(now);
    r.counters = figures->counters();
    const auto per_second =
        rates.rates(now, {r.counters.captured, r.counters.analysed, r.counters.presented});
    r.camera_fps = per_second[0];
    r.analysed_fps = per_second[1];
    r.presented_fps = per_second[2];
    r.stages = figures->stages(now);
    r.last_error = figures->lastError();
    r.previous_end = figures->previousEnd();
    r.model_directory = figures->modelDirectory();
    r.input_shape = figures->modelInputShape();
    r.server = {open_mjpeg, open_json, sent_mjpeg, sent_json};
    return r;
}

int WSServer::answerHttp(lws* wsi) {
    const bool head = lws_hdr_total_length(wsi, WSI_TOKEN_HEAD_URI) > 0;
    const bool preflight = is_options_request(wsi);
    if (!head && !preflight && lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) <= 0) {
        setHttpBody(std::string_view("Method not allowed\n"));
        return sendHttp(wsi, false, HTTP_STATUS_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8");
    }
    char uri[256];
    const int length = lws_hdr_copy(wsi, uri, sizeof uri, uri_token(head, preflight));
    const std::string_view path(uri, length > 0 ? static_cast<size_t>(length) : 0);
    const bool events = events_page != nullptr && is_events_path(path);
    const bool page =
        path == "/state" || path == "/metrics" || path == "/snapshot.jpg" || events;
    if (preflight) {
        if (page) return sendPreflightAnswer(wsi);
        setHttpBody(std::string_view("Not found\n"));
        return sendHttp(wsi, false, HTTP_STATUS_NOT_FOUND, "text/plain; charset=utf-8");
    }
    if (path == "/state") {
        setHttpBody(state_document(reading()));
        return sendHttp(wsi, head, HTTP_STATUS_OK, "application/json", true);
    }
    if (path == "/metrics") {
        setHttpBody(metrics_text(reading()));
        return sendHttp(wsi, head, HTTP_STATUS_OK, "text/plain; version=0.0.4; charset=utf-8",
                        true);
    }
    if (events) {
        EventsPage::Answer answer = events_page->answer(path);
        setHttpBody(answer.body);
        return sendHttp(wsi, head, answer.status, answer.type, true);
    }
    if (path == "/snapshot.jpg") {
        const Message frame = message_of(latest_frame);
        if (!frame) {
            setHttpBody(std::string_view("No picture yet\n"));
            return sendHttp(wsi, head, HTTP_STATUS_SERVICE_UNAVAILABLE, "text/plain; charset=utf-8",
                            true);
        }
        setHttpBody(std::span(*frame).subspan(LWS_PRE));
        return sendHttp(wsi, head, HTTP_STATUS_OK, "image/jpeg", true);
    }
    setHttpBody(std::string_view("Not found\n"));
    return sendHttp(wsi, head, HTTP_STATUS_NOT_FOUND, "text/plain; charset=utf-8");
}

template <typename Bytes>
void WSServer::setHttpBody(const Bytes& bytes) {
    http_body.resize(LWS_PRE + bytes.size());  // lws_write needs LWS_PRE bytes before the data
    std::memcpy(http_body.data() + LWS_PRE, bytes.data(), bytes.size());
}

int WSServer::sendHttp(lws* wsi, bool head, unsigned status, const char* type, bool any_origin) {
    const size_t size = http_body.size() - LWS_PRE;
    http_head.resize(LWS_PRE + http_header_room);
    unsigned char* const start = http_head.data() + LWS_PRE;
    unsigned char* p = start;
    unsigned char* const end = start + http_header_room;
    static const unsigned char no_store[] = "no-store";
    // Without a length the common headers say "connection: close" and mark the connection to
    // close after this answer; the length follows on its own. The library's reading of a further
    // request on a kept-alive connection is unreliable (some pipelined requests make it loop for
    // ever), so every connection ends with its answer.
    if (lws_add_http_common_headers(wsi, status, type, LWS_ILLEGAL_HTTP_CONTENT_LEN, &p, end) ||
        lws_add_http_header_content_length(wsi, size, &p, end) ||
        lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_CACHE_CONTROL, no_store,
                                     sizeof no_store - 1, &p, end) ||
        (any_origin && add_header(wsi, "access-control-allow-origin:", "*", &p, end)) ||
        addSessionCookie(wsi, &p, end) || lws_finalize_write_http_header(wsi, start, &p, end)) {
        return -1;
    }
    // What the socket does not take at once the library keeps and sends first; the transaction
    // completes, and the connection closes, once all of it is out.
    if (!head && size > 0 &&
        lws_write(wsi, http_body.data() + LWS_PRE, size, LWS_WRITE_HTTP_FINAL) < 0) {
        return -1;
    }
    return lws_http_transaction_completed(wsi) ? -1 : 0;
}

int WSServer::sendPreflightAnswer(lws* wsi) {
    http_head.resize(LWS_PRE + http_header_room);
    unsigned char* const start = http_head.data() + LWS_PRE;
    unsigned char* p = start;
    unsigned char* const end = start + http_header_room;
    // No body and no length (204); the connection closes after the headers, as after every answer.
    if (lws_add_http_common_headers(wsi, HTTP_STATUS_NO_CONTENT, nullptr,
                                    LWS_ILLEGAL_HTTP_CONTENT_LEN, &p, end) ||
        add_header(wsi, "access-control-allow-origin:", "*", &p, end) ||
        add_header(wsi, "access-control-allow-methods:", "GET, HEAD", &p, end) ||
        add_header(wsi, "access-control-max-age:", "86400", &p, end) ||
        add_header(wsi, "allow:", "GET, HEAD, OPTIONS", &p, end) ||
        lws_finalize_write_http_header(wsi, start, &p, end)) {
        return -1;
    }
    return lws_http_transaction_completed(wsi) ? -1 : 0;
}

int WSServer::sayGoingAway(lws* wsi) {
    lws_close_reason(wsi, LWS_CLOSE_STATUS_GOINGAWAY, nullptr, 0);
    return -1;  // lws sends the Close frame and ends the connection
}

// A failed write leaves the connection unusable: not counted as sent, and the connection ends.
int WSServer::writeMessage(lws* wsi, const Message& message, lws_write_protocol kind) {
    const size_t size = message->size() - LWS_PRE;
    if (lws_write(wsi, message->data() + LWS_PRE, size, kind) < static_cast<int>(size)) return -1;
    return 0;
}

int WSServer::onWritableMjpeg(lws* wsi) {
    if (going_away) return sayGoingAway(wsi);
    if (is_closing(wsi)) return 0;
    const Message frame = message_of(latest_frame);
    if (!frame) return 0;
    if (writeMessage(wsi, frame, LWS_WRITE_BINARY) != 0) return -1;
    ++sent_mjpeg;
    return 0;
}

int WSServer::onWritableJSON(lws* wsi) {
    if (going_away) return sayGoingAway(wsi);
    if (is_closing(wsi)) return 0;
    const Message json = message_of(latest_json);
    if (!json) return 0;
    if (writeMessage(wsi, json, LWS_WRITE_TEXT) != 0) return -1;
    ++sent_json;
    return 0;
}

// One pass every 33 ms, on a fixed grid: every connection of both protocols asks for one writable
// callback, which sends it the data stored at that moment.
void WSServer::startPass(lws_sorted_usec_list_t* sul) {
    PassTimer* const timer = lws_container_of(sul, PassTimer, sul);
    WSServer* const self = timer->server;
    const auto wait = timer->schedule.next(PassSchedule::Clock::now(), pass_period);
    lws_sul_schedule(self->context, 0, &timer->sul, startPass,
                     std::chrono::duration_cast<std::chrono::microseconds>(wait).count());
    lws_callback_on_writable_all_protocol(self->context, &protocols[0]);
    lws_callback_on_writable_all_protocol(self->context, &protocols[1]);
    self->sampleRates();
}

void WSServer::loop() {
    // Analysing frames is the camera's work; answering clients may wait a little for it. A lower
    // priority (nice 19) keeps a flood of requests, such as a password-guessing client's, from
    // taking the inference's processor time, while the stream still gets what it needs. (The idle
    // scheduling class would starve the server on a busy machine: it runs only on an idle core.)
    // No other thread waits for this one: it holds the data lock only to take a message's pointer.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
    // The passes run on a timer of the service call itself, so the thread spends its time waiting
    // for socket events: handshakes and the rest of a large frame proceed as soon as the socket
    // allows, and stop() wakes the wait with lws_cancel_service.
    pass_timer.server = this;
    lws_sul_schedule(context, 0, &pass_timer.sul, startPass, 0);
    while (running.load(std::memory_order_acquire)) lws_service(context, 0);
    // Going away: each client's next writable callback sends it a Close frame (1001), so that it
    // learns the server stopped rather than seeing the connection drop. At most a second.
    going_away = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (open_mjpeg + open_json > 0 && std::chrono::steady_clock::now() < deadline) {
        lws_callback_on_writable_all_protocol(context, &protocols[0]);
        lws_callback_on_writable_all_protocol(context, &protocols[1]);
        lws_service(context, 0);
    }
    going_away = false;
    lws_sul_cancel(&pass_timer.sul);
}
