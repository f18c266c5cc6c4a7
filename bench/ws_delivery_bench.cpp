// Delivery of a realistic JPEG frame by the WebSocket server to 1, 10 and 50 loopback clients.
// The server runs in a child process fed with a new frame every 33 ms, like the image thread;
// the parent holds all clients on one epoll loop and counts whole messages. Prints messages per
// second per client, their ratio to the one-client figure, and the server's CPU use.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "bench/image_scene.h"
#include "io/image_yolov6.h"
#include "io/ws_server.h"
#include "tests/io/ws_test_client.h"

namespace {

using Clock = std::chrono::steady_clock;
// Length of the measured window for each client count; the settling time before it comes on top.
constexpr int kSeconds = 4;

// A frame as the application sends it: the camera-like scene through the presentation path.
std::vector<unsigned char> realistic_jpeg() {
    const std::vector<unsigned char> frame = camera_like_yuyv_frame();
    // Room for two 1920x1080 images of four bytes per pixel, 16,588,800 bytes. Declared before
    // `image`, which works on this memory, so it is destroyed after it.
    std::vector<unsigned char> memory(size_t{2} * 1920 * 1080 * 4);
    Image image;
    image.init(640, 480, 2, 1920, 1080, 4, memory.data());
    image.camera_to_image(frame.data(), static_cast<int>(frame.size()));
    image.convert_format();
    image.draw_rect(325, 345, 110, 40, "License plate 0.91", 0x808080);
    image.convert_size(640, 1280, 480, 960, true);
    image.write_string_rgb("Total AI Time : 12.3msec", 2, 10, 50, 0.8f, 0xFFF000);
    image.write_string_rgb("License plate  91.0%", 1, 50, 50, 0.7f, 0x808080);
    cv::Mat bgr;
    // Wraps the finished image without a copy and drops the fourth channel, which a JPEG doesn't
    // store.
    cv::cvtColor(cv::Mat(1080, 1920, CV_8UC4, image.complete_img(image.get_buf_id())), bgr,
                 cv::COLOR_BGRA2BGR);
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, 80});
    return jpeg;
}

// Child process: the server, refreshed with the frame every 33 ms until SIGTERM.
[[noreturn]] void serve(int port, const std::vector<unsigned char>& jpeg, int ready_fd) {
    // SIGTERM is blocked before the server starts, so threads created from here on inherit the
    // mask. The signal then stays pending for sigtimedwait below instead of killing the process
    // without a stop().
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    const bool started = g_ws.start(port);
    const char status = started ? 'y' : 'n';
    (void)!write(ready_fd, &status, 1);
    // _exit skips the exit handlers and stdio buffers that the child inherited from the parent
    // through fork.
    if (!started) _exit(1);
    const timespec period{0, 33'000'000};
    for (;;) {
        g_ws.setFrame(jpeg);
        g_ws.setJSON(
            R"({"model":"yolox","w":1920,"h":1080,"boxes":[],"time_ms":{"pre":0,"inf":0,"post":0}})");
        // Serves as both the frame timer and the stop check: a timeout returns -1 and the loop
        // goes on. The wait starts after the frame is set, so the rate stays slightly under 30.3
        // frames per second.
        if (sigtimedwait(&term, nullptr, &period) == SIGTERM) break;
    }
    g_ws.stop();
    _exit(0);
}

// User plus system time of all the process's threads: 150 and 50 ticks at 100 ticks per second
// give 2.0 s. The process must not have been reaped yet, or there is no stat file to read.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The command name is in parentheses and may itself contain spaces or parentheses, so fields
    // are counted from the last closing one.
    const size_t close_paren = stat.rfind(')');
    std::vector<std::string> fields;
    size_t pos = close_paren + 2;
    while (pos < stat.size()) {
        const size_t space = stat.find(' ', pos);
        fields.push_back(stat.substr(pos, space - pos));
        if (space == std::string::npos) break;
        pos = space + 1;
    }
    // Fields after the command: state is index 0, utime 11, stime 12.
    return (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
}

// One client: counts whole messages in the byte stream without keeping the payloads.
struct Client {
    int fd = -1;
    // Longest possible header: 2 bytes, 8 of extended length and 4 of mask key. Servers send
    // unmasked frames, so at most 10 are used here.
    unsigned char header[14];
    size_t header_len = 0;
    uint64_t payload_left = 0;
    bool final_frame = false;
    long messages = 0;

    // Bytes needed before the header can be decoded. The answer can grow from 2 to 4 or 10 once
    // the second byte, which holds the length code, has arrived.
    size_t header_size() const {
        if (header_len < 2) return 2;
        const unsigned len7 = header[1] & 0x7F;
        return len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
    }

    // Keeps its place between calls, so a read may end anywhere, even inside a header. Example: 82
    // 7E 01 2C has length code 126, so the length is (1 << 8) | 44 = 300, and the next 300 bytes
    // are skipped before the message counts.
    void feed(const unsigned char* data, size_t n) {
        while (n > 0) {
            if (payload_left > 0) {
                const size_t take = static_cast<size_t>(std::min<uint64_t>(payload_left, n));
                data += take;
                n -= take;
                payload_left -= take;
                if (payload_left == 0 && final_frame) ++messages;
                continue;
            }
            header[header_len++] = *data++;
            --n;
            if (header_len < header_size()) continue;
            const unsigned len7 = header[1] & 0x7F;
            uint64_t length = len7;
            if (len7 == 126) length = (uint64_t{header[2]} << 8) | header[3];
            if (len7 == 127) {
                length = 0;
                for (int i = 2; i < 10; ++i) length = (length << 8) | header[i];
            }
            // A fragmented message counts once, at the fragment with the FIN bit. Opcode 0x0A is a
            // pong and isn't counted.
            final_frame = (header[0] & 0x80) != 0 && (header[0] & 0x0F) != 0x0A;
            header_len = 0;
            payload_left = length;
            // An empty frame never reaches the payload branch above, so it has to be counted here.
            if (length == 0 && final_frame) ++messages;
        }
    }
};

bool connect_client(Client& client, int port) {
    client.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: mjpeg\r\n\r\n";
    // MSG_NOSIGNAL turns a closed connection into an error return; SIGPIPE would end the
    // benchmark.
    if (send(client.fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        return false;
    std::string answer;
    char chunk[4096];
    while (answer.find("\r\n\r\n") == std::string::npos) {
        pollfd p{client.fd, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0) return false;
        const ssize_t n = recv(client.fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        answer.append(chunk, static_cast<size_t>(n));
    }
    if (answer.compare(0, 12, "HTTP/1.1 101") != 0) return false;
    const size_t end = answer.find("\r\n\r\n") + 4;
    // Bytes after the blank line already belong to WebSocket frames. Dropping them would put the
    // parser out of step, and it would read payload as headers.
    client.feed(reinterpret_cast<const unsigned char*>(answer.data()) + end, answer.size() - end);
    return true;
}

struct Result {
    double per_client_mean = 0, per_client_min = 0, server_cpu = 0, megabytes_per_s = 0;
};

Result measure(int clients_wanted, int port, pid_t server, size_t frame_size) {
    std::vector<Client> clients(clients_wanted);
    for (Client& c : clients)
        if (!connect_client(c, port)) {
            fprintf(stderr, "client could not connect\n");
            exit(1);
        }
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < clients.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].fd, &ev);
    }
    static unsigned char buffer[1 << 20];
    // Epoll is level-triggered here, so one recv per event is enough: leftover bytes are reported
    // again. The 50 ms timeout limits how far a silent connection can overrun `end`.
    auto pump_until = [&](Clock::time_point end) {
        epoll_event events[64];
        while (Clock::now() < end) {
            const int n = epoll_wait(ep, events, 64, 50);
            for (int i = 0; i < n; ++i) {
                Client& c = clients[events[i].data.u64];
                const ssize_t got = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got > 0) c.feed(buffer, static_cast<size_t>(got));
            }
        }
    };
    pump_until(Clock::now() + std::chrono::milliseconds(500));  // settle
    // Only the counters restart. The parser state must stay, because a frame may be half received
    // at this moment.
    for (Client& c : clients) c.messages = 0;
    const double cpu_before = cpu_seconds(server);
    const auto start = Clock::now();
    pump_until(start + std::chrono::seconds(kSeconds));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu_after = cpu_seconds(server);

    Result r;
    long total = 0, least = clients.front().messages;
    for (const Client& c : clients) {
        total += c.messages;
        least = std::min(least, c.messages);
        close(c.fd);
    }
    close(ep);
    // Divided by the measured time, as the pump can run past its end. Example: 1200 messages from
    // 10 clients in 4.0 s give 30 per client.
    r.per_client_mean = total / elapsed / clients_wanted;
    r.per_client_min = least / elapsed;
    // Percent of one core, so a server with several busy threads can exceed 100.
    r.server_cpu = 100.0 * (cpu_after - cpu_before) / elapsed;
    r.megabytes_per_s = total * double(frame_size) / elapsed / 1e6;
    usleep(300'000);  // let the server drop the closed connections
    return r;
}

}  // namespace

int main() {
    const std::vector<unsigned char> jpeg = realistic_jpeg();
    const int port = free_port();
    int ready[2];
    if (pipe(ready) != 0) return 1;
    // The picture and port are prepared before the fork so that both processes have them. serve
    // never returns, so only the parent runs the code below it.
    const pid_t server = fork();
    if (server == 0) serve(port, jpeg, ready[1]);
    char status = 'n';
    if (read(ready[0], &status, 1) != 1 || status != 'y') {
        fprintf(stderr, "server did not start\n");
        return 1;
    }

    printf(
        "WebSocket delivery of a %zu-byte JPEG over loopback, %d s per run, new frame every "
        "33 ms (%ld cores)\n",
        jpeg.size(), kSeconds, sysconf(_SC_NPROCESSORS_ONLN));
    printf("  clients  msg/s per client (mean, min)  ratio to 1 client  total MB/s  server CPU\n");
    double single = 0;
    // One client has to come first: its mean is the divisor for every ratio.
    for (int n : {1, 10, 50}) {
        const Result r = measure(n, port, server, jpeg.size());
        if (n == 1) single = r.per_client_mean;
        printf("  %7d  %14.1f %8.1f          %8.2f      %9.1f   %6.1f%%\n", n, r.per_client_mean,
               r.per_client_min, r.per_client_mean / single, r.megabytes_per_s, r.server_cpu);
    }
    printf("goal: about 30 msg/s per client with 50 clients\n");
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return 0;
}
