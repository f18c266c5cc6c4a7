#include "tests/fuzz/fuzz_server.h"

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
#include "tests/io/ws_test_client.h"

int fuzz_server_port() {
    static const int port = [] {
        signal(SIGPIPE, SIG_IGN);
        const int p = free_port();
        if (!g_ws.start(p)) {
            fprintf(stderr, "fuzz: the server does not start on port %d\n", p);
            abort();
        }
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
    const int fd = connect_loopback(fuzz_server_port());
    if (fd < 0) return std::string("no connection: ") + strerror(errno);
    std::string reason;
    if (!write_all(fd,
                   "GET /fuzz-check HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
        reason = std::string("the request was not taken: ") + strerror(errno);
    } else {
        const int ready =
            poll_until(fd, POLLIN, std::chrono::steady_clock::now() + std::chrono::seconds(30));
        char byte;
        ssize_t n = -1;
        if (ready > 0) {
            do {
                n = recv(fd, &byte, 1, 0);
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
    close(fd);
    return reason;
}

}  // namespace

std::string exchange(const std::string& bytes) {
    std::string answer;
    const int fd = connect_loopback(fuzz_server_port());
    if (fd >= 0) {
        write_all(fd, bytes);
        // The end of the request: the server answers, then closes, or closes at once.
        shutdown(fd, SHUT_WR);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        pollfd readable{fd, POLLIN, 0};
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline && poll(&readable, 1, 20) > 0) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            answer.append(buffer, static_cast<size_t>(n));
        }
        close(fd);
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
