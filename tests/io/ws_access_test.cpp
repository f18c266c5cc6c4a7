// The WebSocket server with credentials and TLS, tested with real clients on loopback: the raw
// client for plain requests and upgrades, curl and openssl for HTTPS, and a small OpenSSL client
// for a WSS stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "access_files.h"
#include "io/ws_server.h"
#include "ws_test_client.h"

// LeakSanitizer calls this by name at run time; leaks with libwebsockets.so in their allocation
// stack are then not reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libwebsockets.so"; }

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string realm = "Basic realm=\"lpd_cam\"";

// A plain request from a chosen loopback source address (the whole 127/8 is this machine), for
// clients that the server must tell apart; returns the status, 0 when no answer came.
int status_from(const char* source, int port, const std::string& path,
                const std::string& headers) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind() fixes the source address and the kernel picks a free port.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    int status = 0;
    // The chain stops at the first step that fails, and status keeps its 0.
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
        write_all(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          headers + "\r\n")) {
        std::string text;
        char buffer[1024];
        ssize_t n;
        // Reads until the server closes, as the request asks it to. The 5 s apply to each wait,
        // not to the whole answer.
        while (poll_until(fd, POLLIN, Clock::now() + 5s) > 0 &&
               (n = recv(fd, buffer, sizeof buffer, 0)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        // "HTTP/1.1 " is nine characters long, so the three digits of the status start at position
        // 9.
        if (text.rfind("HTTP/1.1 ", 0) == 0) status = std::stoi(text.substr(9, 3));
    }
    close(fd);
    return status;
}

// Whether `count` data messages arrive, each within a wait that only a stopped stream exceeds.
bool messages_arrive(WsTestClient& ws, int count) {
    for (int got = 0; got < count;) {
        const auto message = ws.receive(10000);
        if (!message) return false;
        // Opcodes 1 and 2 are text and binary messages; control frames such as pings are read but
        // not counted.
        if (message->opcode == 1 || message->opcode == 2) ++got;
    }
    return true;
}

// The certificates and the password line are made once and shared by the tests of the suite, while
// each test has a server of its own. A test calls start() first, with the limits it needs, and
// TearDown() stops the server even after a failed assertion.
class WsAccessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without this, writing to a connection the server has already closed would end the test
        // process.
        signal(SIGPIPE, SIG_IGN);
        files = new AccessFiles;
        files->make_certificates();
        // bcrypt at cost 4, the lowest htpasswd takes, keeps the many password checks quick.
        ann_line = AccessFiles::htpasswd_line("ann", "right horse", "-B -C 4");
    }
    static void TearDownTestSuite() { delete files; }

    void start(bool tls, FailureTable::Limits limits = {}) {
        ServerAccess access;
        // Drops the four characters "ann:" from the line and leaves the hash.
        access.accounts = {{"ann", ann_line.substr(4)}};
        if (tls) {
            access.tls_cert = files->dir() + "/cert.pem";
            access.tls_key = files->dir() + "/key.pem";
        }
        // The access rules are set before the server starts, so no request can arrive ahead of
        // them.
        server.setAccess(access, limits);
        port = free_port();
        ASSERT_TRUE(server.start(port));
        // Gives the snapshot page and both streams something to send. The WSS test counts on the
        // size of 20000 bytes.
        server.setFrame(std::vector<unsigned char>(20000, 0x5A));
        server.setJSON(R"({"boxes":[]})");
    }
    void TearDown() override { server.stop(); }

    std::string curl(const std::string& options, const std::string& path) {
        // Prints the status code alone and discards the body. The certificate is checked against
        // the test's own CA, which the system does not know.
        return run_command("curl -s -o /dev/null -w '%{http_code}' --cacert '" + files->dir() +
                           "/ca.pem' " + options + " 'https://127.0.0.1:" + std::to_string(port) +
                           path + "'");
    }

    static inline AccessFiles* files = nullptr;
    static inline std::string ann_line;
    WSServer server;
    int port = 0;
};

const std::string right = basic_authorization("ann", "right horse");
const std::string wrong_password = basic_authorization("ann", "wrong horse");
const std::string unknown_user = basic_authorization("bob", "right horse");

TEST_F(WsAccessTest, EveryPathNeedsCredentials) {
    start(false, {.failures = 100});  // more wrong guesses than the block allows
    const struct {
        const char* path;
        int status_with_credentials;
    } paths[] = {{"/", 200}, {"/index.html", 200}, {"/state", 200}, {"/metrics", 200},
                 {"/snapshot.jpg", 200}, {"/nothing-here", 404}};
    for (const auto& p : paths) {
        SCOPED_TRACE(p.path);
        // Six paths with two wrong guesses each make 12 failures, which the default limit of ten
        // would turn into 429 before the end.
        for (const std::string& refused : {std::string(), wrong_password, unknown_user}) {
            const HttpAnswer a = http_request(port, "GET", p.path, 3000, refused);
            EXPECT_EQ(a.status, 401);
            EXPECT_EQ(header_value(a.headers, "WWW-Authenticate"), realm);
            EXPECT_EQ(a.body, "Credentials required\n");
            EXPECT_EQ(header_value(a.headers, "Set-Cookie"), "");
        }
        // The unknown path gives 404 with credentials but 401 without, so a stranger cannot learn
        // which paths exist.
        EXPECT_EQ(http_request(port, "GET", p.path, 3000, right).status, p.status_with_credentials);
        EXPECT_EQ(http_request(port, "HEAD", p.path, 3000).status, 401);
    }
    // The body of a page is what it is without credentials on an open server.
    const HttpAnswer state = http_request(port, "GET", "/state", 3000, right);
    EXPECT_NE(state.body.find("\"version\""), std::string::npos);
    // The user name must not show up in the page.
    EXPECT_EQ(state.body.find("ann"), std::string::npos);
}

TEST_F(WsAccessTest, BothSubProtocolsNeedCredentials) {
    // Each wrong upgrade counts once: the four below stay under a block at five.
    start(false, {.failures = 5});
    for (const char* protocol : {"mjpeg", "json"}) {
        SCOPED_TRACE(protocol);
        // Three upgrades are refused per protocol, six in all, yet the limit of five is not
        // reached: a request without credentials gets 401 but is not counted as a guess.
        for (const std::string& refused : {std::string(), wrong_password, unknown_user}) {
            // The server closes a refused connection, so each attempt needs a new client.
            WsTestClient ws;
            ASSERT_TRUE(ws.connect(port));
            EXPECT_EQ(ws.upgrade(protocol, 3000, refused).status, 401);
            EXPECT_TRUE(ws.closed_by_server(3000));
        }
        WsTestClient ws;
        ASSERT_TRUE(ws.connect(port));
        EXPECT_EQ(ws.upgrade(protocol, 3000, right).status, 101);
        EXPECT_TRUE(messages_arrive(ws, 4));
    }
}

TEST_F(WsAccessTest, AnAnswerToCredentialsCarriesASessionCookieForTheWebSocket) {
    start(false);
    const HttpAnswer page = http_request(port, "GET", "/", 3000, right);
    const std::string cookie = header_value(page.headers, "Set-Cookie");
    ASSERT_EQ(cookie.rfind("lpd_cam_session=", 0), 0u) << page.headers;
    EXPECT_NE(cookie.find("; HttpOnly; SameSite=Strict"), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find("Secure"), std::string::npos);  // plain HTTP: a browser would drop it
    EXPECT_NE(header_value(http_request(port, "GET", "/state", 3000, right).headers, "Set-Cookie"),
              "");
    // Keeps the name and value up to the first semicolon; the attributes behind it are for the
    // browser and are not sent back.
    const std::string session = cookie.substr(0, cookie.find(';'));

    WsTestClient ws;
    ASSERT_TRUE(ws.connect(port));
    // No Authorization header goes along, so the cookie alone must open the stream, and the server
    // must find it behind another cookie.
    EXPECT_EQ(ws.upgrade("mjpeg", 3000, "Cookie: a=b; " + session + "\r\n").status, 101);
    EXPECT_TRUE(messages_arrive(ws, 3));
    // The cookie opens pages too, but a page answered for it gives no new one.
    const HttpAnswer by_cookie = http_request(port, "GET", "/state", 3000, "Cookie: " + session + "\r\n");
    EXPECT_EQ(by_cookie.status, 200);
    EXPECT_EQ(header_value(by_cookie.headers, "Set-Cookie"), "");
    std::string forged = session;
    // Changes the last character to a different one whatever it was, and keeps the length, so that
    // only the value can give the forgery away.
    forged.back() = forged.back() == 'a' ? 'b' : 'a';
    WsTestClient stranger;
    ASSERT_TRUE(stranger.connect(port));
    EXPECT_EQ(stranger.upgrade("mjpeg", 3000, "Cookie: " + forged + "\r\n").status, 401);
}

TEST_F(WsAccessTest, TenWrongGuessesBlockTheAddressUntilTheBlockEnds) {
    // Shortens the block and leaves the number of failures at its default of ten.
    start(false, {.block = 3s});
    WsTestClient watcher;
    ASSERT_TRUE(watcher.connect(port));
    ASSERT_EQ(watcher.upgrade("mjpeg", 3000, right).status, 101);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(status_from("127.0.0.3", port, "/state", wrong_password), 401) << i;
    // The guess that reaches the limit is itself answered with 429: nine times 401, then this one.
    EXPECT_EQ(status_from("127.0.0.3", port, "/state", wrong_password), 429);
    const HttpAnswer blocked = http_request(port, "GET", "/state", 3000, "");
    EXPECT_EQ(blocked.status, 401);  // another address (127.0.0.1) is not blocked
    // The right password does not help during a block, so the address is checked before the
    // credentials.
    EXPECT_EQ(status_from("127.0.0.3", port, "/state", right), 429);
    EXPECT_EQ(status_from("127.0.0.4", port, "/state", right), 200);
    // A connection made before the block keeps its stream.
    EXPECT_TRUE(messages_arrive(watcher, 3));
    // The block ends by itself.
    int status = 429;
    const auto deadline = Clock::now() + 30s;
    // Asks again every 200 ms until the answer is no longer 429. If these attempts prolonged the
    // block, the loop would run to its deadline and the check below would fail.
    while (status == 429 && Clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        status = status_from("127.0.0.3", port, "/state", right);
    }
    EXPECT_EQ(status, 200);
}

TEST_F(WsAccessTest, TooManyAnswerSaysWhenToComeBack) {
    // With a limit of one the first wrong guess already blocks. The block's length keeps its
    // default, which Retry-After gives as 60 seconds.
    start(false, {.failures = 1});
    const HttpAnswer a = http_request(port, "GET", "/state", 3000, wrong_password);
    EXPECT_EQ(a.status, 429);
    EXPECT_EQ(header_value(a.headers, "Retry-After"), "60");
    // Without a challenge a browser does not ask for the password again.
    EXPECT_EQ(header_value(a.headers, "WWW-Authenticate"), "");
    EXPECT_EQ(a.body, "Too many failed logins; try again later\n");
}

// A TLS connection with OpenSSL that checks the server's certificate against the test's CA.
class TlsClient {
public:
    TlsClient(int port, const std::string& ca) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        fd_ = connect_loopback(port);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        // The CA check alone would accept any certificate that CA signed; this also ties it to the
        // address. It has to be set before the handshake.
        SSL_set1_host(ssl_, "127.0.0.1");
        // The handshake is tried only on an open socket; otherwise connected() reports false.
        connected_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
    }
    ~TlsClient() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        // SSL_set_fd leaves the socket with its owner, so SSL_free does not close it.
        if (fd_ >= 0) close(fd_);
    }
    bool connected() const { return connected_; }
    bool send(const std::string& text) {
        return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) ==
               static_cast<int>(text.size());
    }
    // Reads until `into` holds `enough` bytes' worth (enough(into) is true); false when the
    // connection ends first or nothing more arrives for a time only a stopped server takes.
    template <typename Enough>
    bool read_until(std::string& into, Enough enough) {
        char buffer[16384];
        while (!enough(into)) {
            // Bytes OpenSSL has already decrypted do not make the socket readable, so polling
            // without asking SSL_pending first could wait while data is at hand. The 20 s start
            // anew with each wait.
            if (SSL_pending(ssl_) == 0 && poll_until(fd_, POLLIN, Clock::now() + 20s) <= 0)
                return false;
            const int n = SSL_read(ssl_, buffer, sizeof buffer);
            if (n <= 0) return false;
            into.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool connected_ = false;
};

// The headers passed in must each end with their own line break, since the empty line that closes
// the request follows them. The key can be the same each time because the tests here do not check
// the value the server derives from it.
std::string upgrade_request(const std::string& protocol, const std::string& headers) {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Protocol: " +
           protocol + "\r\n" + headers + "\r\n";
}

TEST_F(WsAccessTest, TlsPagesWithCurlAndItsCookieIsSecure) {
    start(true);
    EXPECT_EQ(curl("", "/state"), "401");
    EXPECT_EQ(curl("-u ann:wrong", "/state"), "401");
    // The inner quotes keep the password together in the shell, as it contains a space.
    for (const char* path : {"/", "/state", "/metrics", "/snapshot.jpg"})
        EXPECT_EQ(curl("-u 'ann:right horse'", path), "200") << path;
    // -D - writes the answer's headers to standard output, where the cookie can be read. The
    // address is localhost this time, so the certificate must be valid for that name too.
    const std::string headers = run_command("curl -s -D - -o /dev/null --cacert '" + files->dir() +
                                            "/ca.pem' -u 'ann:right horse' https://localhost:" +
                                            std::to_string(port) + "/state");
    EXPECT_NE(headers.find("; HttpOnly; SameSite=Strict; Secure"), std::string::npos) << headers;
    // Only HTTPS: a certificate the client does not trust fails, plain HTTP gets no answer.
    int status = 0;
    run_command("curl -s -o /dev/null https://127.0.0.1:" + std::to_string(port) + "/state", &status);
    EXPECT_EQ(status, 60);  // curl: the peer's certificate cannot be verified
    const Conversation plain =
        converse(port, "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 5000);
    EXPECT_EQ(plain.text.find("HTTP/"), std::string::npos) << plain.text;
}

TEST_F(WsAccessTest, TlsBelow12IsRefused) {
    start(true);
    // -verify_return_error makes a certificate problem end the command with an error. The piped
    // echo ends its input, so that it does not wait for more.
    const std::string ask = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                            " -CAfile '" + files->dir() + "/ca.pem' -verify_return_error ";
    int status = 0;
    // TLS 1.2 has to work with the same command first; otherwise the failures below could come
    // from the certificate or the port.
    const std::string ok = run_command("echo | " + ask + "-tls1_2 2>&1", &status);
    EXPECT_EQ(status, 0) << ok;
    EXPECT_NE(ok.find("Protocol  : TLSv1.2"), std::string::npos) << ok;
    for (const char* old : {"-tls1_1", "-tls1"}) {
        // Security level 0 lets the client itself offer the old versions. At a higher level it
        // could refuse them on its own, and the test would pass without the server refusing
        // anything.
        run_command("echo | " + ask + old + " -cipher DEFAULT@SECLEVEL=0 2>&1", &status);
        EXPECT_NE(status, 0) << old;
    }
}

// Whether an answer's head has arrived.
bool has_head(const std::string& text) { return text.find("\r\n\r\n") != std::string::npos; }

TEST_F(WsAccessTest, WssStreamGoesOnWhilePlainHttpAndGarbageHitTheTlsPort) {
    start(true);
    const std::string ca = files->dir() + "/ca.pem";
    for (const std::string& refused : {std::string(), wrong_password}) {
        TlsClient stranger(port, ca);
        ASSERT_TRUE(stranger.connected());
        ASSERT_TRUE(stranger.send(upgrade_request("json", refused)));
        std::string answer;
        // The result is not checked here, because a missing or partial answer fails the comparison
        // below.
        stranger.read_until(answer, has_head);
        // A refused upgrade is answered with an HTTP/1.0 status line; the 13 characters run up to
        // the space after the code.
        EXPECT_EQ(answer.substr(0, 13), "HTTP/1.0 401 ") << answer;
    }
    TlsClient viewer(port, ca);
    ASSERT_TRUE(viewer.connected());
    ASSERT_TRUE(viewer.send(upgrade_request("mjpeg", right)));
    std::string stream;
    ASSERT_TRUE(viewer.read_until(stream, has_head));
    // Skips the eight characters of the HTTP version and compares the status code with its spaces.
    ASSERT_EQ(stream.substr(8, 5), " 101 ") << stream.substr(0, 200);

    const std::string noise[] = {
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        std::string("\x16\x03\x01\x00\x05", 5) + "garbage-handshake",
        std::string(4000, '\xff'),
        std::string("\x16\x03\x03\xff\xff", 5) + std::string(100, 'A'),
    };
    for (const std::string& bytes : noise) {
        const Conversation c = converse(port, bytes, 5000);
        EXPECT_EQ(c.text.find("HTTP/"), std::string::npos);
    }
    // Frames of 20000 bytes keep coming.
    const size_t before = stream.size();
    EXPECT_TRUE(viewer.read_until(stream, [&](const std::string& s) {
        return s.size() > before + 5 * 20000;
    }));
    // The server must also still take new TLS connections after the garbage.
    EXPECT_EQ(curl("-u 'ann:right horse'", "/state"), "200");
}

}  // namespace
