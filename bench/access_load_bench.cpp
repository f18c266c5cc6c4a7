// The camera's port with credentials under a password-guessing client. The application runs with
// a password file in turns: 20 authenticated WebSocket clients ("mjpeg") alone, then the same with
// a client that sends requests with a wrong password as fast as it can from another loopback
// address (blocked after ten, it keeps asking and gets 429). The table compares the frames per
// second each authenticated client receives, the analysed frames per second and the median
// inference time; the spread between runs of the same kind is the noise a difference must exceed.
// With --app-cpus LIST (e.g. 0,1) the application runs on those processors only and the clients,
// the guessing one too, on the others, as a camera and the machines that reach it would: the
// figures then show what answering the guesses costs the camera, not what the guessing client's
// own work takes from it on a shared machine.
//
// Usage: access_load_bench [--seconds S] [--rounds R] [--clients N] [--app-cpus LIST]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pipeline_stats.h"
#include "tests/app/process_runner.h"
#include "tests/io/access_files.h"
#include "tests/io/ws_test_client.h"

namespace {

using Clock = std::chrono::steady_clock;

struct RunFigures {
    double client_fps = 0;     // messages per second per authenticated client (mean)
    double analysed_fps = 0;   // inference cycles per second
    double inference_ms = 0;   // median inference stage time of the last minute
    double guesses_per_s = 0;  // answers the guessing client got
};

// The processors of a list such as "0,1" or "0-3"; false when the text is no such list.
bool parse_cpus(const std::string& text, cpu_set_t& cpus) {
    CPU_ZERO(&cpus);
    size_t at = 0;
    while (at < text.size()) {
        char* end = nullptr;
        const long first = std::strtol(text.c_str() + at, &end, 10);
        long last = first;
        if (*end == '-') last = std::strtol(end + 1, &end, 10);
        if (end == text.c_str() + at || first < 0 || last < first || last >= CPU_SETSIZE)
            return false;
        for (long c = first; c <= last; ++c) CPU_SET(c, &cpus);
        at = static_cast<size_t>(end - text.c_str());
        if (at < text.size() && text[at++] != ',') return false;
    }
    return CPU_COUNT(&cpus) > 0;
}

// Keeps the calling thread (and the threads and processes it starts) on `cpus`.
bool run_on(const cpu_set_t& cpus) { return sched_setaffinity(0, sizeof cpus, &cpus) == 0; }

// One wrong-password request from 127.0.0.2; false when no answer came.
bool guess_once(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{}, server{};
    local.sin_family = server.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    server.sin_port = htons(static_cast<uint16_t>(port));
    bool answered = false;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
        write_all(fd, "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          basic_authorization("viewer", "guess") + "\r\n")) {
        char buffer[512];
        answered = poll_until(fd, POLLIN, Clock::now() + std::chrono::seconds(5)) > 0 &&
                   recv(fd, buffer, sizeof buffer, 0) > 0;
    }
    close(fd);
    return answered;
}

// The state document, or null while the application does not answer with one.
nlohmann::json state_of(int port, const std::string& credentials) {
    const HttpAnswer a = http_request(port, "GET", "/state", 3000, credentials);
    nlohmann::json state =
        a.status == 200 ? nlohmann::json::parse(a.body, nullptr, false) : nlohmann::json();
    return state.is_object() ? state : nlohmann::json();
}

double frames_analysed(const nlohmann::json& state) {
    return state.is_object() ? state.value("frames_analysed", 0.0) : 0.0;
}

bool run_once(const std::string& users, double seconds, int clients, bool guessing,
              const cpu_set_t* app_cpus, RunFigures& figures) {
    TempDir dir;
    prepare_run_directory(dir.path());
    const int port = free_port();
    const std::string credentials = basic_authorization("viewer", "plate watcher");
    std::atomic<bool> done{false};
    ProcessOptions options;
    options.cwd = dir.path();
    options.env = {{"YOLOX_WS_PORT", std::to_string(port)}, {"LPD_CAM_AUTH_FILE", users}};
    options.input = "\n";
    options.input_when = [&] { return done.load(); };
    options.time_limit = std::chrono::seconds(static_cast<int>(seconds) + 120);
    auto app = std::async(std::launch::async, [&] {
        if (app_cpus != nullptr) run_on(*app_cpus);
        return run_process(APP_BINARY, options);
    });

    // Wait for the first analysed frames, then connect the clients and warm up.
    const auto ready_deadline = Clock::now() + std::chrono::seconds(60);
    const auto running = [&] {
        return app.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    };
    while (Clock::now() < ready_deadline && running() &&
           frames_analysed(state_of(port, credentials)) < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<std::unique_ptr<WsTestClient>> viewers;
    for (int i = 0; i < clients; ++i) {
        auto c = std::make_unique<WsTestClient>();
        if (c->connect(port) && c->upgrade("mjpeg", 3000, credentials).status == 101)
            viewers.push_back(std::move(c));
    }
    const size_t connected = viewers.size();
    std::atomic<bool> stop_guessing{false};
    std::atomic<long> guesses{0};
    std::thread guesser;
    if (guessing) {
        guesser = std::thread([&] {
            while (!stop_guessing) guesses += guess_once(port) ? 1 : 0;
        });
    }
    // Each client reads from the start: a client that stops reading lets frames pile up in its
    // socket's buffers, and reading that backlog later would count frames sent before the window.
    const auto warm_end = Clock::now() + std::chrono::seconds(3);
    const auto window_end = warm_end + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    std::vector<std::future<int>> counts;
    for (auto& v : viewers) {
        counts.push_back(std::async(std::launch::async, [&v, warm_end, window_end] {
            v->count_messages_until(warm_end);
            return v->count_messages_until(window_end);
        }));
    }
    std::this_thread::sleep_until(warm_end);
    const auto before = state_of(port, credentials);
    const long guesses_before = guesses;
    long received = 0;
    for (auto& c : counts) received += c.get();
    const double elapsed = std::chrono::duration<double>(window_end - warm_end).count();
    const auto after = state_of(port, credentials);
    const long guessed = guesses - guesses_before;
    stop_guessing = true;
    if (guesser.joinable()) guesser.join();
    viewers.clear();
    done = true;
    const ProcessResult r = app.get();
    if (r.status != 0 || before.is_null() || after.is_null() ||
        connected != static_cast<size_t>(clients)) {
        std::fprintf(stderr, "run failed: status %d, %zu clients connected\n%s", r.status,
                     connected, r.err.c_str());
        return false;
    }
    figures.client_fps = static_cast<double>(received) / clients / elapsed;
    figures.analysed_fps = (frames_analysed(after) - frames_analysed(before)) / elapsed;
    figures.inference_ms = after["stage_ms"]["inf"].value("median", 0.0);
    figures.guesses_per_s = static_cast<double>(guessed) / elapsed;
    return true;
}

std::vector<double> values_of(const std::vector<RunFigures>& runs, double RunFigures::*field) {
    std::vector<double> values;
    for (const RunFigures& r : runs) values.push_back(r.*field);
    return values;
}

std::string spread(const std::vector<RunFigures>& runs, double RunFigures::*field) {
    return median_and_range(values_of(runs, field));
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 15;
    int rounds = 3;
    int clients = 20;
    cpu_set_t app_cpus, client_cpus;
    const cpu_set_t* placement = nullptr;  // the application's processors, when chosen
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--seconds" && has_value && (seconds = std::atof(argv[++i])) > 0) continue;
        if (arg == "--rounds" && has_value && (rounds = std::atoi(argv[++i])) > 0) continue;
        if (arg == "--clients" && has_value && (clients = std::atoi(argv[++i])) > 0) continue;
        if (arg == "--app-cpus" && has_value && parse_cpus(argv[++i], app_cpus)) {
            placement = &app_cpus;
            continue;
        }
        std::fprintf(stderr,
                     "usage: access_load_bench [--seconds S] [--rounds R] [--clients N] "
                     "[--app-cpus LIST]\n");
        return 2;
    }
    if (placement != nullptr) {
        // The clients take the processors this program may use that the application does not.
        if (sched_getaffinity(0, sizeof client_cpus, &client_cpus) != 0) return 1;
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &app_cpus)) CPU_CLR(c, &client_cpus);
        if (CPU_COUNT(&client_cpus) == 0 || !run_on(client_cpus)) {
            std::fprintf(stderr, "access_load_bench: no processor is left for the clients\n");
            return 2;
        }
    }
    AccessFiles files;
    // htpasswd -B's default cost, as an operator makes the file.
    const std::string users =
        files.write("users", AccessFiles::htpasswd_line("viewer", "plate watcher") + "\n");

    std::vector<RunFigures> quiet, guessed;
    for (int round = 0; round < rounds; ++round) {
        for (const bool guessing : {false, true}) {
            std::printf("round %d: %d authenticated clients%s, %.0f s ...\n", round + 1, clients,
                        guessing ? " and a guessing client" : "", seconds);
            std::fflush(stdout);
            RunFigures figures;
            if (!run_once(users, seconds, clients, guessing, placement, figures)) return 1;
            (guessing ? guessed : quiet).push_back(figures);
        }
    }
    std::printf("\n| figure | %d clients: median (min-max) | with a guessing client | ratio |\n",
                clients);
    std::printf("|---|---|---|---|\n");
    const struct {
        const char* name;
        double RunFigures::*field;
    } rows[] = {{"frames /s per authenticated client", &RunFigures::client_fps},
                {"analysed frames /s", &RunFigures::analysed_fps},
                {"inference ms, median", &RunFigures::inference_ms}};
    for (const auto& row : rows) {
        const double without = percentile(values_of(quiet, row.field), 50);
        const double with = percentile(values_of(guessed, row.field), 50);
        std::printf("| %s | %s | %s | %.3f |\n", row.name, spread(quiet, row.field).c_str(),
                    spread(guessed, row.field).c_str(), without > 0 ? with / without : 0.0);
    }
    std::printf("\nwrong-password requests answered /s (401, then 429): %s\n",
                spread(guessed, &RunFigures::guesses_per_s).c_str());
    return 0;
}
