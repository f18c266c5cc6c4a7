#include "tests/fuzz/fuzz_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

std::string exchange(const std::string& bytes) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(fuzz_server_port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        for (size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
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
    }
    close(fd);
    return answer;
}
