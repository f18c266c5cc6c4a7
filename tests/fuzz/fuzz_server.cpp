#include "tests/fuzz/fuzz_server.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "io/ws_server.h"
#include "tests/io/access_files.h"
#include "tests/io/ws_test_client.h"

namespace {

bool access_on() {
    static const bool on = getenv("LPD_FUZZ_ACCESS") != nullptr &&
                           std::string(getenv("LPD_FUZZ_ACCESS")) == "1";
    return on;
}

// The account and the certificate of the server with access on; the files stay for the process.
ServerAccess fuzz_access() {
    static AccessFiles files;
    files.make_certificates();
    const std::string line = AccessFiles::htpasswd_line("fuzz", "fuzz", "-B -C 4");
    ServerAccess access;
    access.accounts = {{"fuzz", line.substr(5)}};
    access.tls_cert = files.dir() + "/cert.pem";
    access.tls_key = files.dir() + "/key.pem";
    return access;
}

SSL_CTX* client_context() {
    static SSL_CTX* const ctx = SSL_CTX_new(TLS_client_method());  // the server is not verified
    return ctx;
}

// One client connection: raw, or TLS when access is on (nullptr when its handshake failed).
struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    explicit Connection(int port) : fd(connect_loopback(port)) {
        if (fd < 0 || !access_on()) return;
        ssl = SSL_new(client_context());
        SSL_set_fd(ssl, fd);
        int result;
        do {
            result = SSL_connect(ssl);
        } while (result <= 0 && interrupted(result));
        if (result != 1) {
            SSL_free(ssl);
            ssl = nullptr;
            close(fd);
            fd = -1;
        }
    }
    ~Connection() {
        if (ssl != nullptr) SSL_free(ssl);
        if (fd >= 0) close(fd);
    }
    bool send(const std::string& bytes) {
        if (ssl == nullptr) return write_all(fd, bytes);
        if (bytes.empty()) return true;
        int n;
        do {
            n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
        } while (n <= 0 && interrupted(n));
        return n == static_cast<int>(bytes.size());
    }
    // A blocking call that a signal cut short: OpenSSL reports the interrupted read or write
    // as one to retry (or as a system call error with EINTR).
    bool interrupted(int result) const {
        const int error = SSL_get_error(ssl, result);
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ||
               (error == SSL_ERROR_SYSCALL && errno == EINTR);
    }
    // Up to `size` bytes, 0 at the end of the connection, -1 on error (errno EINTR when a
    // signal cut the read short).
    ssize_t receive(char* buffer, size_t size) {
        if (ssl == nullptr) return recv(fd, buffer, size, 0);
        const int n = SSL_read(ssl, buffer, static_cast<int>(size));
        if (n > 0) return n;
        if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) return 0;
        if (interrupted(n)) errno = EINTR;
        return -1;
    }
    bool pending() const { return ssl != nullptr && SSL_pending(ssl) > 0; }
};

}  // namespace

std::string fuzz_credentials() {
    return access_on() ? "Authorization: Basic ZnV6ejpmdXp6\r\n" : "";
}

int fuzz_server_port() {
    static const int port = [] {
        signal(SIGPIPE, SIG_IGN);
        const int p = free_port();
        if (access_on()) g_ws.setAccess(fuzz_access(), {.failures = 1000000});
        if (!g_ws.start(p)) {
            fprintf(stderr, "fuzz: the server does not start on port %d\n", p);
            abort();
        }
        // Stopped at exit before OpenSSL's own clean-up (registered when the server started it),
        // so that the service thread ends while OpenSSL can still free that thread's state.
        atexit([] { g_ws.stop(); });
        g_ws.setFrame(std::vector<unsigned char>(3000, 0xA5));
        g_ws.setJSON(R"({"boxes":[]})");
        return p;
    }();
    return port;
}

namespace {

// Why a plain request on a new connection gets no first bytes back within 30 s; empty when it
// does. A service thread that hangs or spins on some input leaves the server deaf for good (and
// the process unable to end, as stopping the server joins that thread); a busy machine only makes
// it slow. The fuzzer's own timer signals interrupt the calls here: each goes on until its end.
std::string server_silence() {
    Connection c(fuzz_server_port());
    if (c.fd < 0) return std::string("no connection: ") + strerror(errno);
    std::string reason;
    if (!c.send("GET /fuzz-check HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                fuzz_credentials() + "\r\n")) {
        reason = std::string("the request was not taken: ") + strerror(errno);
    } else {
        const int ready =
            c.pending() ? 1
                        : poll_until(c.fd, POLLIN,
                                     std::chrono::steady_clock::now() + std::chrono::seconds(30));
        char byte;
        ssize_t n = -1;
        if (ready > 0) {
            do {
                n = c.receive(&byte, 1);
            } while (n < 0 && errno == EINTR);
        }
        if (ready < 0)
            reason = std::string("waiting failed: ") + strerror(errno);
        else if (ready == 0)
            reason = "no answer within 30 s";
        else if (n == 0)
            reason = "the connection was closed without an answer";
        else if (n < 0)
            reason = std::string("the connection failed: ") + strerror(errno);
    }
    return reason;
}

}  // namespace

std::string exchange(const std::string& bytes) {
    std::string answer;
    {
        Connection c(fuzz_server_port());
        if (c.fd >= 0) {
            c.send(bytes);
            // The end of the request: the server answers, then closes, or closes at once.
            if (c.ssl != nullptr) SSL_shutdown(c.ssl);
            shutdown(c.fd, SHUT_WR);
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            pollfd readable{c.fd, POLLIN, 0};
            char buffer[4096];
            while (std::chrono::steady_clock::now() < deadline &&
                   (c.pending() || poll(&readable, 1, 20) > 0)) {
                const ssize_t n = c.receive(buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                answer.append(buffer, static_cast<size_t>(n));
            }
        }
    }
    // Checked after every input, so that the input that stopped the server is the one reported.
    if (const std::string reason = server_silence(); !reason.empty()) {
        fprintf(stderr,
                "fuzz: the server no longer answers a plain request after this input (%s)\n",
                reason.c_str());
        abort();
    }
    return answer;
}
