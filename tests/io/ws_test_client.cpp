// Raw-socket client for the server tests.
#include "ws_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, clamped at zero. The clamp matters because poll takes a
// negative timeout as "wait for ever", while zero makes it check once and return.
int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads into buffer until pred(buffer) holds, the stream ends or the deadline passes.
template <typename Pred>
bool read_until(int fd, std::string& buffer, Clock::time_point deadline, Pred pred) {
    char chunk[65536];
    // The predicate is tested before the first read, so bytes already in buffer can satisfy it
    // without touching the socket. On failure, whatever arrived stays in buffer; a predicate that
    // is always false therefore means "collect to the end of the stream".
    while (!pred(buffer)) {
        if (poll_until(fd, POLLIN, deadline) <= 0) return false;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

// A connect interrupted by a signal (a fuzzer's timer) goes on in the background: waits up to 10 s
// for its outcome, leaving errno set when it fails.
bool interrupted_connect_completes(int fd) {
    // The socket turns writable when the connect finishes, whether it worked or not, so readiness
    // only says that the outcome is known. SO_ERROR below tells which one it was.
    const int ready = poll_until(fd, POLLOUT, Clock::now() + std::chrono::seconds(10));
    // A poll that times out sets no errno, and connect_loopback passes errno on to its caller.
    if (ready == 0) errno = ETIMEDOUT;
    if (ready <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    errno = error;
    return error == 0;
}

int status_of(const std::string& headers) {
    // "HTTP/1.1 101 Switching Protocols"
    const size_t space = headers.find(' ');
    // In the line above, the text after the first space starts with "101 Switching", and atoi
    // stops at the next space, giving 101. A line without a space gives 0.
    return space == std::string::npos ? 0 : atoi(headers.c_str() + space + 1);
}

}  // namespace

// Finds a header whatever its letter case. The key starts with a line break, so a name matches
// only at the start of a line: "Protocol" does not match inside "Sec-WebSocket-Protocol:". A
// missing header and an empty one both give "".
std::string header_value(const std::string& headers, const std::string& name) {
    std::string lower = headers;
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n" + name + ":";
    for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find(key);
    if (at == std::string::npos) return "";
    // Lowering the case keeps every offset, so a position found in lower is valid in headers, from
    // which the value is cut with its own case.
    size_t start = at + key.size();
    while (start < headers.size() && headers[start] == ' ') ++start;
    const size_t end = headers.find("\r\n", start);
    return headers.substr(start, end - start);
}

// Waits for events until a fixed deadline. The time left is worked out again after each
// interrupting signal, so repeated signals cannot stretch the wait. Gives poll's result: positive
// when ready, 0 at the deadline, negative on error. Positive also covers a hangup, which the recv
// that follows then reports.
int poll_until(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    pollfd p{fd, events, 0};
    int ready;
    do {
        ready = poll(&p, 1, remaining_ms(deadline));
    } while (ready < 0 && errno == EINTR);
    return ready;
}

int connect_loopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        !(errno == EINTR && interrupted_connect_completes(fd))) {
        // close may overwrite errno, so the reason for the failed connect is kept across it.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool write_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return; otherwise SIGPIPE would end the test process by
        // default.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

Conversation converse(int port, const std::string& bytes, int timeout_ms) {
    Conversation c;
    const int fd = connect_loopback(port);
    if (fd < 0) return c;
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us. This
    // bounds each blocking send, which the deadline below does not cover.
    const timeval wait{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    // A failed send does not end the conversation: the server may have answered before it stopped
    // reading, and that answer is still collected.
    c.sent_all = write_all(fd, bytes);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    char chunk[65536];
    for (;;) {
        if (poll_until(fd, POLLIN, deadline) <= 0) break;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            // Only a recv of 0, an orderly end of the stream, counts as closed; a reset gives
            // false.
            c.closed = n == 0;
            break;
        }
        c.text.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return c;
}

WsTestClient::~WsTestClient() { close(); }

bool WsTestClient::connect(int port) {
    // Drops any earlier connection with its unread bytes, which would otherwise be parsed as the
    // start of the new stream.
    close();
    fd = connect_loopback(port);
    return fd >= 0;
}

void WsTestClient::close() {
    if (fd >= 0) ::close(fd);
    // With -1 a second close, such as the destructor's, does nothing; the old number may by then
    // belong to another descriptor.
    fd = -1;
    buffer.clear();
}

bool WsTestClient::send_raw(const std::string& bytes) { return fd >= 0 && write_all(fd, bytes); }

WsTestClient::Handshake WsTestClient::upgrade(const std::string& protocol, int timeout_ms,
                                              const std::string& extra_headers) {
    std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!protocol.empty()) request += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
    // extra_headers must be whole lines, each ending in "\r\n", because the "\r\n" added here is
    // the blank line that ends the request.
    request += extra_headers + "\r\n";
    Handshake result;
    if (!send_raw(request)) return result;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    auto complete = [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; };
    if (!read_until(fd, buffer, deadline, complete)) return result;
    const size_t end = buffer.find("\r\n\r\n") + 4;
    const std::string headers = buffer.substr(0, end);
    // The server's first frames may arrive together with the response. Only the headers are
    // removed, so those frames stay in buffer for receive.
    buffer.erase(0, end);
    result.status = status_of(headers);
    result.protocol = header_value(headers, "Sec-WebSocket-Protocol");
    return result;
}

bool WsTestClient::fill(int timeout_ms) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char chunk[262144];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
}

// Parses before reading, so a whole message already in buffer is returned even with a timeout of
// 0. Without one, it calls fill until the deadline or the end of the stream and then gives
// nullopt, leaving a partial message in buffer for a later call.
std::optional<WsTestClient::Message> WsTestClient::receive(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    Message message;
    bool started = false;
    size_t pos = 0;  // start of the next unparsed frame in buffer
    for (;;) {
        // Parse whole frames from buffer; fragments of one message are joined.
        while (buffer.size() - pos >= 2) {
            const auto b0 = static_cast<uint8_t>(buffer[pos]);
            const auto b1 = static_cast<uint8_t>(buffer[pos + 1]);
            size_t header = 2;
            // The low seven bits are the length itself up to 125. 126 means that the next two
            // bytes hold it, 127 the next eight, high byte first: 126 followed by 0x01 0x00 is
            // 256, with a header of 4 bytes.
            uint64_t length = b1 & 0x7F;
            if (length == 126) {
                if (buffer.size() - pos < 4) break;
                length = (uint64_t{static_cast<uint8_t>(buffer[pos + 2])} << 8) |
                         static_cast<uint8_t>(buffer[pos + 3]);
                header = 4;
            } else if (length == 127) {
                if (buffer.size() - pos < 10) break;
                length = 0;
                for (int i = 0; i < 8; ++i)
                    length = (length << 8) | static_cast<uint8_t>(buffer[pos + 2 + i]);
                header = 10;
            }
            if (b1 & 0x80) header += 4;  // servers do not mask, but stay correct if one does
            // The frame is not whole yet: leave the parse loop to read more.
            if (buffer.size() - pos < header + length) break;
            const int opcode = b0 & 0x0F;
            const std::string payload = buffer.substr(pos + header, length);
            pos += header + length;
            if (opcode >= 8) {  // control frames stand alone
                buffer.erase(0, pos);
                return Message{opcode, payload};
            }
            // Continuation frames carry opcode 0, so the message takes its type from its first
            // frame.
            if (!started) {
                message.opcode = opcode;
                started = true;
            }
            message.payload += payload;
            // The top bit marks the last frame: 0x81 is a complete text message, 0x01 only the
            // first piece of one.
            if (b0 & 0x80) {
                buffer.erase(0, pos);
                return message;
            }
        }
        // Frames are removed from buffer only with a whole message, so after more bytes arrive
        // the message is parsed again from the start.
        if (!fill(remaining_ms(deadline))) return std::nullopt;
        message = Message{};
        started = false;
        pos = 0;
    }
}

int WsTestClient::count_messages(int duration_ms) {
    return count_messages_until(Clock::now() + std::chrono::milliseconds(duration_ms));
}

// Consumes messages and counts those of text (1) and binary (2); control frames do not count. Ends
// early when the connection does.
int WsTestClient::count_messages_until(Clock::time_point deadline) {
    int count = 0;
    while (Clock::now() < deadline) {
        const auto message = receive(remaining_ms(deadline));
        if (!message) break;
        if (message->opcode == 1 || message->opcode == 2) ++count;
    }
    return count;
}

// Tries one window of quiet_ms after another until one passes without a data message. A window is
// not cut at the deadline: with 200 and 1000, one begun at 990 ms runs to about 1190. An ended
// connection counts as quiet.
bool WsTestClient::falls_quiet(int quiet_ms, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        if (count_messages(quiet_ms) == 0) return true;
    }
    return false;
}

// All messages share one deadline. Returns as soon as the last one is counted, so later ones stay
// for the next call; a count of 0 is true without reading.
bool WsTestClient::receives(int count, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (count > 0) {
        const auto message = receive(remaining_ms(deadline));
        if (!message) return false;
        if (message->opcode == 1 || message->opcode == 2) --count;
    }
    return true;
}

// Builds one masked frame, as the protocol requires of clients. With fin false the message stays
// open, and the caller continues it with frames of opcode 0.
bool WsTestClient::send_frame(int opcode, const std::string& payload, bool fin) {
    std::string frame;
    frame += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const size_t n = payload.size();
    if (n < 126) {
        // 0x80 is the mask bit, set in all three length forms. A payload of 5 bytes gives 0x85;
        // one of 300 gives 0xFE 0x01 0x2C.
        frame += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(n >> 8);
        frame += static_cast<char>(n & 0xFF);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i) frame += static_cast<char>((uint64_t{n} >> (8 * i)) & 0xFF);
    }
    // The key goes between length and payload, even when the payload is empty. The server applies
    // the same XOR to undo it: 'H' (0x48) is sent as 0x5A.
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (size_t i = 0; i < n; ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return send_raw(frame);
}

// Reads and discards data until the stream ends or fails, so messages that arrive meanwhile never
// reach receive. A reset counts as closed, and so does a client without a connection.
bool WsTestClient::closed_by_server(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    char chunk[65536];
    while (fd >= 0) {
        if (poll_until(fd, POLLIN, deadline) <= 0) return false;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return true;
    }
    return true;
}

HttpAnswer http_get(int port, const std::string& path, int timeout_ms) {
    return http_request(port, "GET", path, timeout_ms);
}

HttpAnswer http_request(int port, const std::string& method, const std::string& path,
                        int timeout_ms, const std::string& extra_headers) {
    HttpAnswer answer;
    const int fd = connect_loopback(port);
    if (fd < 0) return answer;
    const std::string request = method + " " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                extra_headers + "\r\n";
    std::string buffer;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    if (write_all(fd, request)) {
        auto headers_done = [](const std::string& b) {
            return b.find("\r\n\r\n") != std::string::npos;
        };
        if (read_until(fd, buffer, deadline, headers_done)) {
            const size_t end = buffer.find("\r\n\r\n") + 4;
            answer.headers = buffer.substr(0, end);
            answer.status = status_of(answer.headers);
            const std::string length = header_value(answer.headers, "Content-Length");
            // Part of the body may have come with the headers; the reads below add to it.
            std::string body = buffer.substr(end);
            if (method == "HEAD") {
                // No body follows, whatever the length says: read to the end of the connection.
                read_until(fd, body, deadline, [](const std::string&) { return false; });
            } else if (!length.empty()) {
                const size_t want = std::stoul(length);
                read_until(fd, body, deadline,
                           [want](const std::string& b) { return b.size() >= want; });
            } else {
                // Without a length the body runs until the server closes, which "Connection:
                // close" asks for. The predicate never holds, so the false result is the normal
                // ending and is ignored.
                read_until(fd, body, deadline, [](const std::string&) { return false; });
            }
            answer.body = body;
        }
    }
    ::close(fd);
    return answer;
}

// The port is probed on every address, as the server binds it: a port free on 127.0.0.1 alone may
// be a client's port on another loopback address (a benchmark's guessing client on 127.0.0.2 uses
// thousands of them), which the server's bind is refused.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // The port in addr is still 0, which lets the kernel pick an unused one; getsockname then
    // reads back its choice.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}
