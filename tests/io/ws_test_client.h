// A small blocking WebSocket and HTTP client over raw sockets for testing the server on loopback.
// Every read waits at most the given time, so a silent server fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

class WsTestClient {
  public:
    struct Handshake {
        int status = 0;        // HTTP status of the answer, 0 when none came
        std::string protocol;  // the accepted sub-protocol, empty when none
    };
    struct Message {
        int opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
        std::string payload;
    };

    WsTestClient() = default;
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;
    ~WsTestClient();

    bool connect(int port);
    // Upgrade request for the given sub-protocol (none when empty), with extra header lines
    // (each ending in CRLF).
    Handshake upgrade(const std::string& protocol, int timeout_ms = 2000,
                      const std::string& extra_headers = "");
    // The next complete message, or nothing when none arrives in time or the connection ends.
    std::optional<Message> receive(int timeout_ms);
    // Counts whole data messages arriving within the given time, or until the given moment.
    int count_messages(int duration_ms);
    int count_messages_until(std::chrono::steady_clock::time_point deadline);
    // True as soon as `count` data messages have arrived, false when the time runs out first: the
    // stream goes on, however slowly a busy machine runs it.
    bool receives(int count, int timeout_ms);
    // True once no data message has arrived for quiet_ms (what was on its way drains first,
    // however slowly), false when they still arrive after timeout_ms.
    bool falls_quiet(int quiet_ms, int timeout_ms);
    // Sends one masked frame.
    bool send_frame(int opcode, const std::string& payload, bool fin = true);
    bool send_raw(const std::string& bytes);
    // True once the server has closed the connection (reads end of stream within the time).
    bool closed_by_server(int timeout_ms);
    void close();

  private:
    // Appends what arrives within timeout_ms; false on end of stream, error or time-out.
    bool fill(int timeout_ms);

    int fd = -1;
    std::string buffer;
};

struct HttpAnswer {
    int status = 0;
    std::string headers;
    std::string body;
};

// The value of the header `name` (any case) in an answer's `headers`, empty when it is absent.
std::string header_value(const std::string& headers, const std::string& name);

// GET path on 127.0.0.1:port with "Connection: close"; status 0 when no answer came in time.
HttpAnswer http_get(int port, const std::string& path, int timeout_ms = 3000);
// Any method; a HEAD answer is read to the end of the connection. extra_headers: header lines
// (each ending in CRLF) added to the request.
HttpAnswer http_request(int port, const std::string& method, const std::string& path,
                        int timeout_ms = 3000, const std::string& extra_headers = "");

// What came back on one raw connection, and how it ended.
struct Conversation {
    std::string text;
    bool sent_all = false;  // every byte of the request went out
    bool closed = false;    // the server closed the connection (not a time-out or a reset)
};

// Sends `bytes` as they are on a new connection and reads until the server closes it or the time
// is up (sending too is limited to that time).
Conversation converse(int port, const std::string& bytes, int timeout_ms = 10000);

// A connection to 127.0.0.1:port, or -1 with errno saying why. A signal does not interrupt it.
int connect_loopback(int port);
// Sends all of `bytes` (a signal does not interrupt it); false when the connection fails first.
bool write_all(int fd, const std::string& bytes);

// poll() for `events` on fd until the deadline, the wait going on after a signal: 1 when ready,
// 0 at the deadline, -1 on error.
int poll_until(int fd, short events, std::chrono::steady_clock::time_point deadline);

// A TCP port that was free on every address a moment ago.
int free_port();
