/*
 * Runs the application once in a fresh temporary directory and returns what it sent, wrote and
 * logged. run_pipeline forks the child, connects two WebSocket listeners, and opens the measuring
 * window once both have received a message. During the window, pollers add HTTP load while the
 * main thread watches the clock or the truth file. Listeners and pollers fill their results on
 * their own threads, so these are read after the joins. The child is ended before its files are
 * read and the directory is removed.
 */
#include "pipeline_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "ws_test_client.h"

namespace fs = std::filesystem;

namespace {

// Whole microseconds, the rest cut off: 12 s and 345678901 ns give 12345678.
int64_t clock_us(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A missing file counts as 0 lines; a last line without its newline counts too.
size_t count_lines(const fs::path& path) {
    std::ifstream in(path);
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

// Starts the binary in `dir` with standard input from a pipe; returns the child's id and the
// pipe's write end.
pid_t start_child(const PipelineRunOptions& options, const fs::path& dir, int port, int& input) {
    int pipe_fds[2];
    // Close-on-exec keeps the application from inheriting the pipe's write end, which would stop
    // it from ever seeing end of input. The copy that dup2 puts on standard input does not carry
    // the flag and survives.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    const std::string truth = (dir / "truth.jsonl").string();
    const std::string out = (dir / "console.out").string();
    const std::string err = (dir / "console.err").string();
    const std::string port_text = std::to_string(port);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[0], STDIN_FILENO);
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out_fd < 0 || err_fd < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        setenv("HOSTBOARD_TRUTH", truth.c_str(), 1);
        setenv("YOLOX_WS_PORT", port_text.c_str(), 1);
        // Set last, so an entry in options.env overrides the two variables above.
        for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
        // The directory has already changed, so a relative binary path would be looked up from
        // `dir`.
        execl(options.binary.c_str(), options.binary.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // With the parent's read end closed, a write after the child's end fails instead of filling a
    // pipe nobody reads.
    close(pipe_fds[0]);
    input = pipe_fds[1];
    if (pid < 0) close(input);
    return pid;
}

// Waits for the child's end for at most `limit`; the exit status, or -1 after killing it.
int wait_child(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Blocks until the killed child is reaped, so no zombie is left.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// waitpid gives 0 only while the child runs. The call that finds it ended also reaps it; later
// calls get -1, which counts as not alive too.
bool child_alive(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

// A client of one sub-protocol; receives on its own thread until told to stop or disconnected.
class Listener {
public:
    Listener(std::string protocol, bool keep_text)
        : protocol_(std::move(protocol)), text_(keep_text) {}

    // Connects and upgrades, retrying while the application starts.
    bool connect(int port, pid_t child, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline && child_alive(child)) {
            if (client_.connect(port)) {
                const auto answer = client_.upgrade(protocol_);
                // 101 is HTTP's Switching Protocols; the server must also have chosen the protocol
                // asked for.
                if (answer.status == 101 && answer.protocol == protocol_) return true;
                client_.close();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Call after connect() has succeeded: from here on the receiving thread uses client_.
    void start() { thread_ = std::thread(&Listener::receive, this); }

    // Does nothing harmful when start() was never called, so run_pipeline can call it after a
    // failed connection as well.
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }

    bool received() const { return received_.load(); }

    // Filled by the receiving thread without a lock: read these only after stop().
    std::vector<ReceivedFrame> frames;
    std::vector<ReceivedText> documents;

private:
    void receive() {
        while (!stopping_) {
            const auto asked = std::chrono::steady_clock::now();
            const auto message = client_.receive(200);
            if (!message) {
                // Nothing within the time is a quiet moment; an early empty return is the end
                // of the connection.
                if (std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(100))
                    break;
                continue;
            }
            // Stamped before hashing or copying, so that work does not add to the arrival time.
            const int64_t now = monotonic_us();
            // Opcode 2 is a binary message and 1 a text message. Messages of the other kind and
            // control frames are skipped and do not set received_.
            if (message->opcode == 2 && !text_)
                frames.push_back(
                    {now, std::hash<std::string>{}(message->payload), message->payload.size()});
            else if (message->opcode == 1 && text_)
                documents.push_back({now, message->payload});
            else
                continue;
            received_ = true;
        }
    }

    std::string protocol_;
    bool text_;
    WsTestClient client_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> received_{false};
};

// Clients that each ask for /state and /metrics ten times a second, on their own threads, as a
// monitoring system and dashboards would.
class Pollers {
public:
    void start(int port, int count) {
        for (int i = 0; i < count; ++i) threads_.emplace_back(&Pollers::poll, this, port);
    }
    // stopping_ is not reset, so one object serves a single start and stop.
    void stop() {
        stopping_ = true;
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }
    // Shared by the polling threads, hence atomic. Each page counts separately: 3 pollers keeping
    // pace for 10 s add about 600.
    std::atomic<size_t> answers{0}, failures{0};

private:
    void poll(int port) {
        auto next = std::chrono::steady_clock::now();
        while (!stopping_) {
            for (const char* path : {"/state", "/metrics"})
                (http_get(port, path, 2000).status == 200 ? answers : failures)++;
            // Advances from the planned time, not from now, so slow answers do not lower the rate
            // for good. If the first round takes 250 ms and later ones 10 ms, two rounds follow at
            // once, then the thread sleeps until 300 ms.
            next += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(next);
        }
    }
    std::vector<std::thread> threads_;
    std::atomic<bool> stopping_{false};
};

}  // namespace

int64_t monotonic_us() { return clock_us(CLOCK_MONOTONIC); }

PipelineRecord run_pipeline(const PipelineRunOptions& options) {
    PipelineRecord record;
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/pipeline_bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return record;
    const fs::path dir = pattern;
    record.dir = dir.string();
    std::error_code error;
    fs::create_directory_symlink(fs::path(options.run_dir) / "lpd_cam", dir / "lpd_cam", error);
    if (error) return record;
    const fs::path reader = fs::path(options.run_dir) / "plate_reader";
    if (options.reader && fs::exists(reader)) {
        fs::create_directory_symlink(reader, dir / "plate_reader", error);
        if (error) return record;
    }

    const int port = free_port();
    int input = -1;
    const pid_t child = start_child(options, dir, port, input);
    if (child < 0) return record;

    Listener jpeg("mjpeg", false);
    Listener json("json", true);
    Pollers pollers;
    // The first limit covers the application's start; the second can be short because the server
    // already answers by then.
    const bool connected = jpeg.connect(port, child, std::chrono::seconds(120)) &&
                           json.connect(port, child, std::chrono::seconds(10));
    if (connected) {
        jpeg.start();
        json.start();
        const auto first_limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!(jpeg.received() && json.received()) && child_alive(child) &&
               std::chrono::steady_clock::now() < first_limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        record.started = jpeg.received() && json.received();
    }
    if (record.started) {
        record.window_start_us = monotonic_us();
        // Subtracting this from a wall-clock time gives monotonic time: with 5000 and 905000 read
        // here, the offset is 900000, and a stamp of 910000 becomes 10000.
        record.realtime_minus_monotonic_us = clock_us(CLOCK_REALTIME) - record.window_start_us;
        // Leaves out frames delivered during start-up: with 140 lines here and options.frames at
        // 500, the window closes at 640 lines or soon after.
        const size_t frames_before = count_lines(dir / "truth.jsonl");
        pollers.start(port, options.pollers);
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(static_cast<int64_t>(options.seconds * 1000));
        // A child that ends early closes the window. With options.frames set, the time limit does
        // not apply.
        while (child_alive(child)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (options.frames > 0) {
                const size_t delivered = count_lines(dir / "truth.jsonl") - frames_before;
                if (delivered >= static_cast<size_t>(options.frames)) break;
            } else if (std::chrono::steady_clock::now() >= end) {
                break;
            }
        }
        // Taken before the pollers stop, since joining them can wait for requests still in
        // progress.
        record.window_end_us = monotonic_us();
        pollers.stop();
        record.poll_answers = pollers.answers;
        record.poll_failures = pollers.failures;
    }
    // ENTER ends the application; its shutdown joins each thread within 20 s. An application
    // that ended by itself (a start-up failure) has closed the pipe: the write then fails with
    // EPIPE instead of ending the benchmark with the signal.
    signal(SIGPIPE, SIG_IGN);
    if (write(input, "\n", 1) != 1 && child_alive(child))
        std::fprintf(stderr, "pipeline_bench: cannot send ENTER\n");
    close(input);
    // Reached after a failed start too, so the child is ended and its output collected either way.
    // The listeners still receive during shutdown, so records can be later than window_end_us.
    record.exit_status = wait_child(child, std::chrono::seconds(90));
    jpeg.stop();
    json.stop();
    record.frames = std::move(jpeg.frames);
    record.documents = std::move(json.documents);

    record.truth_text = read_whole(dir / "truth.jsonl");
    record.console_err = read_whole(dir / "console.err");
    // Without a logs directory, `error` is set and the loop runs zero times, leaving log_text
    // empty.
    for (const auto& entry : fs::directory_iterator(dir / "logs", error))
        if (entry.path().extension() == ".log") record.log_text += read_whole(entry.path());
    // Removes the symbolic links themselves, not the directories in run_dir they point to.
    if (!options.keep) fs::remove_all(dir, error);
    return record;
}
