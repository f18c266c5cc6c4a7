// The WebSocket server with real clients on loopback: sub-protocols, message pacing and content,
// start and stop, the viewer page, and clients that misbehave.
#include "io/ws_server.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "exposition_check.h"
#include "io/run_stats.h"
#include "ws_test_client.h"

// libwebsockets keeps 72 bytes when creating a context fails (port in use); that is the library's,
// so leak checking in sanitizer builds leaves it out.
extern "C" const char* __lsan_default_suppressions() { return "leak:libwebsockets.so"; }

namespace {

// Sends on sockets whose local port is this one (the server's side of its connections) fail as
// on a connection that the peer reset; 0: none fail.
std::atomic<int> failing_port{0};

int local_port(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

}  // namespace

// This program's send() comes before the C library's for every caller, the server's library
// included; it passes each call on unless failing_port picks the socket.
extern "C" ssize_t send(int fd, const void* buffer, size_t size, int flags) {
    using Send = ssize_t (*)(int, const void*, size_t, int);
    static const Send next = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "send"));
    const int port = failing_port.load();
    if (port != 0 && local_port(fd) == port) {
        errno = ECONNRESET;
        return -1;
    }
    return next(fd, buffer, size, flags);
}

namespace {

using namespace std::chrono_literals;

std::vector<unsigned char> test_frame(size_t size, unsigned seed) {
    std::vector<unsigned char> frame(size);
    for (size_t i = 0; i < size; ++i) frame[i] = static_cast<unsigned char>((i * 131 + seed) >> 3);
    return frame;
}

std::string as_string(const std::vector<unsigned char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

class WsServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        port = free_port();
        ASSERT_TRUE(server.start(port));
    }
    void TearDown() override { server.stop(); }

    // A client upgraded on the given sub-protocol.
    std::unique_ptr<WsTestClient> client(const std::string& protocol) {
        auto c = std::make_unique<WsTestClient>();
        EXPECT_TRUE(c->connect(port));
        const auto handshake = c->upgrade(protocol);
        EXPECT_EQ(handshake.status, 101) << protocol;
        return c;
    }

    int port = 0;
    WSServer server;
};

TEST_F(WsServerTest, EachSubProtocolGetsItsOwnData) {
    const auto frame = test_frame(50000, 1);
    const std::string json = R"({"model":"yolox","w":1920,"h":1080,"boxes":[]})";
    server.setFrame(frame);
    server.setJSON(json);

    struct Case {
        std::string asked, accepted;
        int opcode;
        std::string payload;
    };
    const Case cases[] = {
        {"mjpeg", "mjpeg", 2, as_string(frame)},
        {"json", "json", 1, json},
        {"", "", 2, as_string(frame)},  // no sub-protocol: the first one, "mjpeg"
    };
    for (const Case& c : cases) {
        WsTestClient ws;
        ASSERT_TRUE(ws.connect(port));
        const auto handshake = ws.upgrade(c.asked);
        EXPECT_EQ(handshake.status, 101) << c.asked;
        EXPECT_EQ(handshake.protocol, c.accepted) << c.asked;
        const auto message = ws.receive(1000);
        ASSERT_TRUE(message) << c.asked;
        EXPECT_EQ(message->opcode, c.opcode) << c.asked;
        EXPECT_TRUE(message->payload == c.payload) << c.asked;
    }
}

TEST_F(WsServerTest, UnknownSubProtocolIsRefusedAndOthersGoOn) {
    server.setFrame(test_frame(1000, 2));
    auto watcher = client("mjpeg");
    WsTestClient stranger;
    ASSERT_TRUE(stranger.connect(port));
    const auto handshake = stranger.upgrade("video");
    EXPECT_NE(handshake.status, 101);
    EXPECT_TRUE(stranger.closed_by_server(2000));
    EXPECT_TRUE(watcher->receives(4, 5000));
}

// The threads of this process at the lowest priority (nice 19).
int lowest_priority_threads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const pid_t tid = static_cast<pid_t>(std::stoi(task.path().filename().string()));
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        if (errno == 0 && nice == 19) ++count;
    }
    return count;
}

TEST_F(WsServerTest, ServiceThreadGivesWayToEveryOtherThread) {
    // The service thread answers clients in the time the camera's threads leave: it is the one
    // thread of that kind that the running server has and the stopped one has not.
    server.setFrame(test_frame(1000, 3));
    auto watcher = client("mjpeg");
    EXPECT_TRUE(watcher->receive(2000));
    const int running = lowest_priority_threads();
    server.stop();
    EXPECT_EQ(running - lowest_priority_threads(), 1);
}

TEST_F(WsServerTest, NothingIsSentBeforeTheFirstFrame) {
    auto mjpeg = client("mjpeg");
    auto json = client("json");
    EXPECT_FALSE(mjpeg->receive(300));
    EXPECT_FALSE(json->receive(50));

    const auto frame = test_frame(1234, 3);
    server.setFrame(frame);
    const auto message = mjpeg->receive(1000);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->payload, as_string(frame));
    EXPECT_FALSE(json->receive(100));  // still no document
}

TEST_F(WsServerTest, LatestDataIsRepeatedAboutThirtyTimesPerSecond) {
    // The pace comes from the 33 ms pass; the checks only tell "repeated" from "once" and from
    // "as fast as possible". The server's thread runs at the lowest priority, so on a busy
    // machine it may send fewer a second: twenty repeats are waited for, not timed.
    const auto frame = test_frame(100000, 4);
    server.setFrame(frame);
    server.setJSON("{}");
    auto mjpeg = client("mjpeg");
    auto json = client("json");
    std::thread reader([&] {
        EXPECT_TRUE(mjpeg->receives(20, 10000));
        EXPECT_LE(mjpeg->count_messages(2000), 90);
    });
    EXPECT_TRUE(json->receives(20, 10000));
    EXPECT_LE(json->count_messages(2000), 90);
    reader.join();

    const auto newer = test_frame(5000, 5);
    server.setFrame(newer);
    std::this_thread::sleep_for(100ms);
    mjpeg->count_messages(100);  // drain what was sent before the change
    const auto message = mjpeg->receive(1000);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->payload, as_string(newer));
}

TEST_F(WsServerTest, EmptyFrameStopsFrameMessagesOnly) {
    server.setFrame(test_frame(2000, 6));
    server.setJSON("{}");
    auto mjpeg = client("mjpeg");
    auto json = client("json");
    ASSERT_TRUE(mjpeg->receive(1000));
    server.setFrame({});
    EXPECT_TRUE(mjpeg->falls_quiet(400, 5000));
    EXPECT_TRUE(json->receives(4, 5000));

    server.setJSON("");
    EXPECT_TRUE(json->falls_quiet(300, 5000));

    server.setFrame(test_frame(10, 7));
    EXPECT_TRUE(mjpeg->receive(1000));
}

TEST_F(WsServerTest, TextIsSentExactlyWithoutTrailingZero) {
    const std::string text =
        R"({"model":"yolox","w":1920,"h":1080,"boxes":[{"cls":0,"label":"License plate",)"
        R"("prob":0.873456,"x":320,"y":260,"w":96,"h":30}],"time_ms":{"pre":2.3,"inf":8.1,"post":1.5}})";
    server.setJSON(text);
    auto json = client("json");
    const auto message = json->receive(1000);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->opcode, 1);
    EXPECT_EQ(message->payload.size(), text.size());
    EXPECT_EQ(message->payload, text);
}

int listening_sockets(int port) {
    // Local address column of /proc/net/tcp{,6} ends in ":PORT" in hex; state 0A is LISTEN.
    char suffix[8];
    snprintf(suffix, sizeof suffix, ":%04X", port);
    int count = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (local.ends_with(suffix) && state == "0A") ++count;
        }
    }
    return count;
}

TEST_F(WsServerTest, SecondStartOpensNoSecondListener) {
    const int listeners = listening_sockets(port);
    EXPECT_GE(listeners, 1);
    EXPECT_TRUE(server.start(port));
    EXPECT_EQ(listening_sockets(port), listeners);
    server.setJSON("{}");
    auto json = client("json");
    EXPECT_TRUE(json->receive(1000));
}

TEST_F(WsServerTest, StopTwiceAndStartAgain) {
    server.setJSON("{}");
    auto json = client("json");
    ASSERT_TRUE(json->receive(1000));
    server.stop();
    EXPECT_TRUE(json->closed_by_server(2000));
    EXPECT_EQ(listening_sockets(port), 0);
    server.stop();

    ASSERT_TRUE(server.start(port));  // the stored document survives a restart
    auto again = client("json");
    const auto message = again->receive(1000);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->payload, "{}");
}

// A socket listening on port, as another program's would; -1 when the port cannot be had.
int hold_port(int port) {
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(holder, 1) != 0) {
        close(holder);
        return -1;
    }
    return holder;
}

TEST(WsServerStart, PortInUseFailsAndLeavesTheServerStopped) {
    const int port = free_port();
    const int holder = hold_port(port);
    ASSERT_GE(holder, 0);

    WSServer server;
    EXPECT_FALSE(server.start(port));
    server.stop();  // nothing to stop
    EXPECT_EQ(listening_sockets(port), 1);
    close(holder);
    EXPECT_TRUE(server.start(port));  // the same object starts once the port is free
    server.stop();
}

// A server whose start fails (its port taken) leaves a running one alone: the running server's
// pages and clients get its own data while the other object lives, and after it is gone.
TEST(WsServerStart, FailedStartLeavesARunningServerItsOwn) {
    const int port = free_port();
    WSServer running;
    ASSERT_TRUE(running.start(port));
    const auto frame = test_frame(2000, 8);
    running.setFrame(frame);
    {
        const int taken = free_port();
        const int holder = hold_port(taken);
        ASSERT_GE(holder, 0);
        WSServer other;
        EXPECT_FALSE(other.start(taken));
        close(holder);
        EXPECT_TRUE(http_get(port, "/snapshot.jpg").body == as_string(frame));
    }
    EXPECT_TRUE(http_get(port, "/snapshot.jpg").body == as_string(frame));
    WsTestClient viewer;
    ASSERT_TRUE(viewer.connect(port));
    ASSERT_EQ(viewer.upgrade("mjpeg").status, 101);
    const auto message = viewer.receive(2000);
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->payload == as_string(frame));
    running.stop();
}

// A service thread that cannot be made (threads or memory exhausted) fails the start like any
// other failure: no exception leaves the server, and nothing stays open.
TEST(WsServerStart, ServiceThreadThatCannotBeMadeFailsTheStart) {
    pthread_attr_t saved;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t{1} << 62);  // a stack no machine can map
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);

    const int port = free_port();
    WSServer server;
    const bool started = server.start(port);
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);

    EXPECT_FALSE(started);
    EXPECT_EQ(listening_sockets(port), 0);
    EXPECT_TRUE(server.start(port));  // threads can be made again: the same object starts
    server.stop();
}

// A stopping server says goodbye: each client gets a Close frame with status 1001 (going away)
// before its connection ends.
TEST(WsServerStop, ClientsGetACloseFrame) {
    const int port = free_port();
    WSServer server;
    ASSERT_TRUE(server.start(port));
    server.setJSON(R"({"boxes":[]})");
    WsTestClient clients[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(clients[i].connect(port));
        ASSERT_EQ(clients[i].upgrade(i == 0 ? "json" : "mjpeg").status, 101);
    }
    ASSERT_TRUE(clients[0].receive(2000));  // the connections are established and served
    server.stop();
    for (WsTestClient& client : clients) {
        std::optional<WsTestClient::Message> message;
        do {
            message = client.receive(3000);
        } while (message && message->opcode != 8);
        ASSERT_TRUE(message) << "no Close frame before the connection ended";
        ASSERT_GE(message->payload.size(), 2u);
        EXPECT_EQ(static_cast<uint8_t>(message->payload[0]) << 8 |
                      static_cast<uint8_t>(message->payload[1]),
                  1001);
        EXPECT_TRUE(client.closed_by_server(2000));
    }
}

// A client that breaks the protocol gets a Close frame (1002), and nothing after it: no data
// frame follows the server's Close while the server waits for the client's answer.
TEST_F(WsServerTest, NoDataFollowsTheServersCloseFrame) {
    server.setFrame(test_frame(20000, 3));
    server.setJSON("{}");
    for (const char* protocol : {"mjpeg", "json"}) {
        auto rogue = client(protocol);
        ASSERT_TRUE(rogue->receive(2000)) << protocol;  // served like any other client
        ASSERT_TRUE(rogue->send_frame(3, ""));           // a reserved opcode
        std::optional<WsTestClient::Message> message;
        do {
            message = rogue->receive(3000);
        } while (message && message->opcode != 8);
        ASSERT_TRUE(message) << protocol << ": no Close frame";
        ASSERT_GE(message->payload.size(), 2u);
        EXPECT_EQ(static_cast<uint8_t>(message->payload[0]) << 8 |
                      static_cast<uint8_t>(message->payload[1]),
                  1002);
        EXPECT_EQ(rogue->count_messages(700), 0) << protocol << ": data after the Close frame";
        rogue->send_frame(8, std::string("\x03\xe9", 2));  // the client's answer ends it
        EXPECT_TRUE(rogue->closed_by_server(2000)) << protocol;
    }
}

std::string viewer_page() {
    std::ifstream in(std::string(VIEWER_SOURCE_DIR) + "/index.html");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(WsServerTest, ViewerPageIsServedOverHttp) {
    const std::string page = viewer_page();
    ASSERT_FALSE(page.empty());
    for (const char* path : {"/", "/index.html"}) {
        const HttpAnswer answer = http_get(port, path);
        EXPECT_EQ(answer.status, 200) << path;
        EXPECT_NE(answer.headers.find("text/html"), std::string::npos) << path;
        EXPECT_EQ(answer.body, page) << path;
    }
}

TEST_F(WsServerTest, OtherPathsAreAnsweredWithNotFound) {
    for (const char* path : {"/nothing-here", "/web/index.html", "/../../../../etc/passwd",
                             "/%2e%2e/%2e%2e/%2e%2e/etc/passwd", "/lpd_cam/deploy.json"}) {
        const HttpAnswer answer = http_get(port, path);
        EXPECT_GE(answer.status, 400) << path;  // answered, and with an error
        EXPECT_EQ(answer.body.find("root:"), std::string::npos) << path;
    }
}

TEST_F(WsServerTest, SnapshotIsTheNewestFrameAndUnavailableBeforeTheFirst) {
    const HttpAnswer before = http_get(port, "/snapshot.jpg");
    EXPECT_EQ(before.status, 503);
    EXPECT_NE(before.headers.find("text/plain"), std::string::npos);
    EXPECT_FALSE(before.body.empty());  // a short text says why

    const auto frame = test_frame(3 << 20, 4);  // larger than a socket takes at once
    server.setFrame(frame);
    const HttpAnswer answer = http_get(port, "/snapshot.jpg", 5000);
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.headers.find("image/jpeg"), std::string::npos);
    EXPECT_NE(answer.headers.find("no-store"), std::string::npos);
    EXPECT_TRUE(answer.body == as_string(frame));

    server.setFrame({});  // an empty frame is no picture
    EXPECT_EQ(http_get(port, "/snapshot.jpg").status, 503);
}

TEST_F(WsServerTest, PagesAnswerHeadWithHeadersOnly) {
    server.setFrame(test_frame(1000, 5));
    for (const char* path : {"/state", "/metrics", "/snapshot.jpg"}) {
        const HttpAnswer full = http_get(port, path);
        const HttpAnswer head = http_request(port, "HEAD", path);
        EXPECT_EQ(head.status, 200) << path;
        EXPECT_EQ(head.body, "") << path;
        const auto length = [](const std::string& headers) {
            std::string lower = headers;
            for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            const size_t at = lower.find("content-length:");
            return at == std::string::npos ? -1L : std::stol(lower.substr(at + 15));
        };
        EXPECT_GT(length(head.headers), 0) << path;
        if (std::string(path) == "/snapshot.jpg") {
            EXPECT_EQ(length(head.headers), static_cast<long>(full.body.size()));
        }
    }
}

TEST_F(WsServerTest, PagesRefuseOtherMethodsAndPaths) {
    EXPECT_EQ(http_request(port, "POST", "/state").status, 405);
    EXPECT_EQ(http_request(port, "DELETE", "/metrics").status, 405);
    for (const char* path : {"/state/", "/state/x", "/statex", "/metrics.txt", "/snapshot.jpeg"})
        EXPECT_EQ(http_get(port, path).status, 404) << path;
    EXPECT_EQ(http_get(port, "/state?pretty=1").status, 200);  // a query does not change the page
}

// A viewer loaded from another origin (?server=host:port) reads the operators' pages: their answers
// allow any origin, without credentials, and a preflight is answered for them only.
TEST_F(WsServerTest, PagesMayBeReadFromAnyOrigin) {
    const struct {
        const char* method;
        const char* path;
        bool picture;  // a frame is there
        int status;
        bool any_origin;
    } cases[] = {
        {"GET", "/state", false, 200, true},
        {"GET", "/metrics", false, 200, true},
        {"GET", "/snapshot.jpg", false, 503, true},
        {"GET", "/snapshot.jpg", true, 200, true},
        {"HEAD", "/snapshot.jpg", true, 200, true},
        {"OPTIONS", "/state", false, 204, true},
        {"OPTIONS", "/snapshot.jpg", false, 204, true},
        {"OPTIONS", "/metrics", false, 204, true},
        // Not an operators' page: no cross-origin reading is offered.
        {"OPTIONS", "/nothing-here", false, 404, false},
        {"GET", "/nothing-here", false, 404, false},
        {"GET", "/", false, 200, false},
        {"POST", "/state", false, 405, false},
    };
    for (const auto& c : cases) {
        const std::string request = std::string(c.method) + " " + c.path;
        server.setFrame(c.picture ? test_frame(1000, 8) : std::vector<unsigned char>{});
        const Conversation answer = converse(
            port, request +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://viewer.example:8080\r\n"
                      "Access-Control-Request-Method: GET\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(answer.closed) << request;
        const size_t end = answer.text.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << request << ": " << answer.text;
        const std::string headers = answer.text.substr(0, end + 4);
        ASSERT_EQ(headers.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << request;
        EXPECT_EQ(header_value(headers, "Access-Control-Allow-Origin"), c.any_origin ? "*" : "")
            << request;
        EXPECT_EQ(header_value(headers, "Access-Control-Allow-Credentials"), "") << request;
        if (std::string(c.method) == "OPTIONS" && c.status == 204) {
            const std::string methods = header_value(headers, "Access-Control-Allow-Methods");
            EXPECT_NE(methods.find("GET"), std::string::npos) << request << ": " << methods;
            EXPECT_EQ(methods.find("POST"), std::string::npos) << request << ": " << methods;
            EXPECT_EQ(answer.text.size(), end + 4) << request << ": a preflight has no body";
            EXPECT_EQ(header_value(headers, "Content-Length"), "") << request;
        }
        if (std::string(c.method) == "GET" && std::string(c.path) == "/snapshot.jpg" && c.picture) {
            EXPECT_EQ(answer.text.substr(end + 4), as_string(test_frame(1000, 8))) << request;
        }
    }
}

// The state page's client counts and the metrics' message counts follow the connections.
TEST_F(WsServerTest, PagesCountClientsAndMessages) {
    server.setFrame(test_frame(1000, 6));
    server.setJSON("{}");
    auto clients_now = [&] {
        return nlohmann::json::parse(http_get(port, "/state").body)["clients"];
    };
    auto clients_become = [&](int mjpeg, int json) {
        const nlohmann::json want = {{"mjpeg", mjpeg}, {"json", json}};
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (clients_now() != want && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return clients_now() == want;
    };
    EXPECT_TRUE(clients_become(0, 0));
    auto a = client("mjpeg");
    auto b = client("mjpeg");
    auto c = client("json");
    EXPECT_TRUE(clients_become(2, 1));
    ASSERT_TRUE(a->receive(2000));
    ASSERT_TRUE(c->receive(2000));
    b.reset();  // dropped without a Close frame
    EXPECT_TRUE(clients_become(1, 1));
    c->close();
    EXPECT_TRUE(clients_become(1, 0));

    const Exposition metrics = check_exposition(http_get(port, "/metrics").body);
    ASSERT_EQ(metrics.error, "");
    EXPECT_GE(metrics.values.at("lpd_cam_ws_messages_sent_total{protocol=\"mjpeg\"}"), 2);
    EXPECT_GE(metrics.values.at("lpd_cam_ws_messages_sent_total{protocol=\"json\"}"), 1);
    EXPECT_EQ(metrics.values.at("lpd_cam_clients{protocol=\"mjpeg\"}"), 1);
    EXPECT_EQ(metrics.values.at("lpd_cam_clients{protocol=\"json\"}"), 0);
}

// A write that fails (the connection broke under the server) is no message sent: the server ends
// that connection, and the messages it counts are those the client received.
TEST_F(WsServerTest, FailedWriteEndsTheConnectionAndIsNotCounted) {
    server.setFrame(test_frame(1000, 9));
    auto viewer = client("mjpeg");
    ASSERT_TRUE(viewer->receive(2000));
    int received = 1;
    failing_port = port;
    while (const auto message = viewer->receive(2000)) received += message->opcode == 2;
    const bool closed = viewer->closed_by_server(2000);
    failing_port = 0;
    EXPECT_TRUE(closed);
    const Exposition metrics = check_exposition(http_get(port, "/metrics").body);
    ASSERT_EQ(metrics.error, "");
    EXPECT_EQ(metrics.values.at("lpd_cam_ws_messages_sent_total{protocol=\"mjpeg\"}"), received);
}

// The pages show the figures that the server is given, not the process-wide ones; a server given
// none shows zeros.
TEST(WsServerPages, ShowTheFiguresTheServerIsGiven) {
    class FixedFigures final : public PipelineFigures {
    public:
        RunCounters counters() const override { return {101, 52, 47, 3, 88, 2, 9, 4}; }
        StageSummary stages(Clock::time_point) const override {
            StageSummary s;
            s.inf = {12.5, 20.25, 650, 52};
            return s;
        }
        LastError lastError() const override {
            return {"camera unplugged", std::chrono::system_clock::time_point(1500ms)};
        }
        PreviousEnd previousEnd() const override {
            PreviousEnd end;
            end.exists = true;
            end.reason = "No end was recorded.";
            end.restarts = 2;
            return end;
        }
        std::string modelDirectory() const override { return "lpd_cam"; }
        std::vector<int64_t> modelInputShape() const override { return {1, 3, 640, 640}; }
        double uptimeSeconds(Clock::time_point) const override { return 42; }
    } fixed;
    g_stats.frameCaptured();
    g_stats.error("the process-wide figures' error");

    const struct {
        const PipelineFigures* given;
        uint64_t captured, analysed, presented, dropped, detections, errors, reads, read, restarts;
        double uptime_s, inf_median_ms;
        nlohmann::json last_error;
        std::string directory;
    } cases[] = {
        {&fixed, 101, 52, 47, 3, 88, 2, 9, 4, 2, 42, 12.5,
         {{"text", "camera unplugged"}, {"time", "1970-01-01T00:00:01.500Z"}}, "lpd_cam"},
        {nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, ""},
    };
    for (const auto& c : cases) {
        const int port = free_port();
        WSServer server;
        ASSERT_TRUE(server.start(port, c.given));
        const auto state = nlohmann::json::parse(http_get(port, "/state").body);
        const Exposition metrics = check_exposition(http_get(port, "/metrics").body);
        server.stop();
        const std::string what = c.given != nullptr ? "given figures" : "none given";
        EXPECT_EQ(state["frames_captured"], c.captured) << what;
        EXPECT_EQ(state["frames_analysed"], c.analysed) << what;
        EXPECT_EQ(state["frames_presented"], c.presented) << what;
        EXPECT_EQ(state["frames_dropped"], c.dropped) << what;
        EXPECT_EQ(state["detections_total"], c.detections) << what;
        EXPECT_EQ(state["errors_total"], c.errors) << what;
        EXPECT_EQ(state["plate_reads_total"], c.reads) << what;
        EXPECT_EQ(state["plates_read_total"], c.read) << what;
        EXPECT_EQ(state["restarts_total"], c.restarts) << what;
        EXPECT_EQ(state["uptime_s"], c.uptime_s) << what;
        EXPECT_EQ(state["stage_ms"]["inf"]["median"], c.inf_median_ms) << what;
        EXPECT_EQ(state["last_error"], c.last_error) << what;
        EXPECT_EQ(state["model"]["directory"], c.directory) << what;
        ASSERT_EQ(metrics.error, "") << what;
        EXPECT_EQ(metrics.values.at("lpd_cam_frames_captured_total"), c.captured) << what;
        EXPECT_EQ(metrics.values.at("lpd_cam_errors_total"), c.errors) << what;
    }
}

// Two requests on one kept-alive connection, the first for the viewer's file. The second gets a
// complete answer or a closed connection (the browser then opens a new one), never headers without
// their body.
TEST_F(WsServerTest, RequestAfterAFileOnOneConnectionIsAnsweredOrClosed) {
    for (const char* second : {"/", "/state"}) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        timeval wait{3, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        // Reads one answer: its body length and the length its headers announce; -1 when closed.
        auto answer = [&](const std::string& path, long& announced) -> long {
            const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
            if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return -1;
            std::string data;
            char chunk[65536];
            for (;;) {
                const size_t end = data.find("\r\n\r\n");
                if (end != std::string::npos) {
                    const size_t at = data.find("content-length: ");
                    announced = at < end ? std::stol(data.substr(at + 16)) : -2;
                    if (announced >= 0 && data.size() - end - 4 >= static_cast<size_t>(announced))
                        return static_cast<long>(data.size() - end - 4);
                }
                const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
                if (n == 0 && data.empty()) return -1;  // closed before answering
                if (n <= 0)
                    return end == std::string::npos ? -3 : static_cast<long>(data.size() - end - 4);
                data.append(chunk, static_cast<size_t>(n));
            }
        };
        long announced = 0;
        const long first = answer("/", announced);
        EXPECT_EQ(first, announced);
        const long body = answer(second, announced);
        if (body != -1) {
            EXPECT_EQ(body, announced) << second << ": headers without their body";
        }
        close(fd);
    }
}

// The status codes of the answers in `text`, in order.
std::vector<int> statuses(const std::string& text) {
    std::vector<int> codes;
    for (size_t at = text.find("HTTP/1.1 "); at != std::string::npos;
         at = text.find("HTTP/1.1 ", at + 1))
        codes.push_back(std::stoi(text.substr(at + 9, 3)));
    return codes;
}

// Requests behind an answered page on one connection, or with a body, once made the library's
// service loop spin for ever: no client was served again and the server could not stop. Every
// answer now says so and ends its connection (requests behind it go unanswered), and the server
// goes on answering.
TEST_F(WsServerTest, RequestsBehindAnAnswerOrWithABodyLeaveTheServerAnswering) {
    server.setFrame(test_frame(1000, 7));
    const std::string get_state = "GET /state HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string with_body = "Host: x\r\nContent-Length: 5\r\n\r\nabcde";
    const struct {
        std::string bytes;
        std::vector<int> want;
    } cases[] = {
        {get_state + "POST /state HTTP/1.1\r\n" + with_body, {200}},
        {get_state + "GET /metrics HTTP/1.1\r\n" + with_body, {200}},
        {get_state + get_state, {200}},
        {"GET /state/x HTTP/1.1\r\nHost: x\r\n\r\n" + get_state, {404}},
        {"POST /state HTTP/1.1\r\n" + with_body + get_state, {405}},
        {"GET /metrics HTTP/1.1\r\n" + with_body, {200}},
        {"HEAD /snapshot.jpg HTTP/1.1\r\n" + with_body, {200}},
        // A body far larger than the socket buffers.
        {"POST /state HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000\r\n\r\n" +
             std::string(4000000, 'b'),
         {405}},
    };
    for (const auto& c : cases) {
        const std::string request = c.bytes.substr(0, 60);
        const Conversation answer = converse(port, c.bytes);
        EXPECT_TRUE(answer.sent_all) << request;
        EXPECT_TRUE(answer.closed) << request;
        EXPECT_EQ(statuses(answer.text), c.want) << request;
        EXPECT_NE(answer.text.find("connection: close"), std::string::npos) << request;
        ASSERT_EQ(http_get(port, "/state").status, 200) << "no answer after: " << request;
    }
}

// An answer larger than the socket takes at once, to a client that would keep the connection, is
// sent whole before the connection closes.
TEST_F(WsServerTest, LargeSnapshotIsSentWholeBeforeTheConnectionCloses) {
    const std::vector<unsigned char> frame = test_frame(6 << 20, 3);
    server.setFrame(frame);
    const Conversation answer = converse(port, "GET /snapshot.jpg HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(answer.closed);
    const size_t end = answer.text.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const std::string headers = answer.text.substr(0, end);
    EXPECT_NE(headers.find("content-length: " + std::to_string(frame.size())), std::string::npos);
    EXPECT_NE(headers.find("connection: close"), std::string::npos);
    EXPECT_TRUE(answer.text.substr(end + 4) == as_string(frame))
        << answer.text.size() - end - 4 << " bytes of " << frame.size();
}

TEST_F(WsServerTest, MisbehavingClientsDoNotHarmOthers) {
    server.setFrame(test_frame(20000, 8));
    server.setJSON("{}");
    auto watcher = client("mjpeg");
    auto reader = client("json");
    ASSERT_TRUE(watcher->receive(1000));

    std::vector<std::unique_ptr<WsTestClient>> rogues;
    {
        auto garbage = client("mjpeg");  // bytes that are no WebSocket frame
        garbage->send_raw(std::string("\xff\xfe\x00garbage\r\n\r\n\x81", 16));
        rogues.push_back(std::move(garbage));
    }
    for (const char* protocol : {"mjpeg", "json"}) {  // messages far larger than the buffers
        auto large = client(protocol);
        large->send_frame(2, std::string(5 << 20, 'x'));
        large->send_frame(1, std::string(300000, 'y'));
        rogues.push_back(std::move(large));
    }
    {
        auto fragments = client("json");  // a message that never ends
        fragments->send_frame(1, std::string(1000, 'z'), false);
        rogues.push_back(std::move(fragments));
    }
    for (int i = 0; i < 20; ++i) {  // connections dropped at every stage
        WsTestClient dropped;
        dropped.connect(port);
        if (i % 3 == 1) dropped.send_raw("GET / HTTP/1.1\r\nUpgr");
        if (i % 3 == 2) dropped.upgrade(i % 2 ? "mjpeg" : "json");
    }
    {
        WsTestClient half_http;  // a plain request that never finishes its headers
        half_http.connect(port);
        half_http.send_raw("GET /index.html HTTP/1.1\r\nHost: x\r\n");
    }

    EXPECT_TRUE(watcher->receives(6, 5000));
    EXPECT_TRUE(reader->receives(4, 5000));
    auto newcomer = client("mjpeg");
    EXPECT_TRUE(newcomer->receive(1000));
    EXPECT_EQ(http_get(port, "/").status, 200);
}

TEST_F(WsServerTest, SlowClientDoesNotStallOthers) {
    // A client that never reads fills its socket buffers; another client keeps the pace it had
    // alone (compared with itself, so that slow builds measure alike). The best of three windows
    // counts beside the stalled client: a stall shows in every window, a busy machine's pause in
    // one.
    server.setFrame(test_frame(2 << 20, 9));
    auto watcher = client("mjpeg");
    const int alone = watcher->count_messages(1000);
    auto stalled = client("mjpeg");
    std::this_thread::sleep_for(500ms);
    watcher->count_messages(200);
    int beside_stalled = 0;
    for (int window = 0; window < 3; ++window)
        beside_stalled = std::max(beside_stalled, watcher->count_messages(1000));
    EXPECT_GT(alone, 2);
    EXPECT_GE(beside_stalled * 2, alone) << "alone " << alone << ", beside " << beside_stalled;
}

}  // namespace
