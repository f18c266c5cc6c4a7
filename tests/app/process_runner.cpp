/*
 * Starts a program with fork and execv, feeds or signals it from a second thread, and collects
 * both output streams until they close. The calling thread polls the output pipes while the feeder
 * thread waits for its moment; a mutex, a flag and a condition variable tell the feeder that the
 * child has ended. The other helpers give tests a temporary run directory, a port setting, file
 * and text lookups and a polling wait.
 */
#include "tests/app/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/io/ws_test_client.h"

namespace fs = std::filesystem;

namespace {

// One read of at most 4096 bytes; longer output is left for the next poll pass. Called only after
// POLLIN, so the read does not block.
void drain(int fd, std::string& into) {
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) into.append(buffer, static_cast<size_t>(n));
}

}  // namespace

ProcessResult run_process(const std::string& binary, const ProcessOptions& options) {
    // The child may end before it reads its input; writing to it then must not end the test.
    signal(SIGPIPE, SIG_IGN);
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        if (options.stdin_kind == StandardInput::pipe) dup2(in_pipe[0], STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        // The originals go once they are duplicated. A copy of in_pipe[1] kept in the child would
        // keep its own standard input from ever reaching end of file.
        for (int fd :
             {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
            close(fd);
        }
        if (options.stdin_kind == StandardInput::closed) close(STDIN_FILENO);
        if (options.stdin_kind == StandardInput::dev_null) {
            const int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, STDIN_FILENO);
            // open() takes the lowest free descriptor, so it returns 0 itself when standard input
            // was already closed; closing it then would undo the setup.
            if (null_fd != STDIN_FILENO) close(null_fd);
        }
        // _exit leaves without running the exit handlers or flushing the buffers copied from the
        // parent. The caller sees status 127, as after a failed execv.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
        for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    // The parent drops the child's ends: with a write end still open here the output pipes would
    // never report a hang-up, and the loop below would not finish.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (options.child_pid != nullptr) options.child_pid->store(pid);

    // The input is written after its delay or once its condition holds, or the signal sent once
    // its condition holds; neither when the child ends first.
    std::mutex mutex;
    std::condition_variable child_ended;
    bool ended = false;
    std::thread feeder([&] {
        std::unique_lock lock(mutex);
        // False when the child ends before `condition` (none: at once) holds.
        auto wait_until = [&](const std::function<bool()>& condition) {
            // Each wait gives up the lock for up to 20 ms; a timeout returns false and leads to
            // the next question. The condition itself runs with the lock held, which does not hold
            // up the reading loop, as that takes the lock only after both streams have closed.
            while (
                !child_ended.wait_for(lock, std::chrono::milliseconds(20), [&] { return ended; })) {
                if (!condition || condition()) return true;
            }
            return false;
        };
        if (options.signal != 0) {
            if (!wait_until(options.signal_when)) return;
            kill(pid, options.signal);
            if (options.after_signal) options.after_signal();
            return;
        }
        if (options.input_when) {
            if (!wait_until(options.input_when)) return;
        } else if (child_ended.wait_for(lock, options.input_delay, [&] { return ended; })) {
            return;
        }
        if (!options.input.empty()) {
            [[maybe_unused]] ssize_t n =
                write(in_pipe[1], options.input.data(), options.input.size());
        }
        if (options.close_input) {
            close(in_pipe[1]);
            // Marks the end as closed, so that it is not closed a second time after the join.
            in_pipe[1] = -1;
        }
    });

    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
    bool killed = false;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_streams = 2;
    while (open_streams > 0) {
        // The poll timeout of 100 ms brings the loop back here even when the child is silent.
        // After the kill the loop goes on until both streams hang up, so output already written is
        // kept.
        if (std::chrono::steady_clock::now() > deadline && !killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
        if (poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // Data goes before the hang-up: both can be set at once when the child writes and
            // exits, and the stream is closed only when nothing is left to read.
            if (fds[i].revents & POLLIN) {
                drain(fds[i].fd, i == 0 ? result.out : result.err);
            } else if (fds[i].revents & (POLLHUP | POLLERR)) {
                close(fds[i].fd);
                // poll() skips a negative descriptor and clears its revents, so a closed stream is
                // not counted twice.
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    // The feeder stops before the child is reaped, so that it never signals a reused process id.
    {
        std::lock_guard lock(mutex);
        ended = true;
    }
    child_ended.notify_one();
    feeder.join();
    if (options.child_pid != nullptr) options.child_pid->store(0);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (in_pipe[1] != -1) close(in_pipe[1]);
    // A child ended by any signal, not just by the time limit, also gives -1.
    result.status = (!killed && WIFEXITED(wstatus)) ? WEXITSTATUS(wstatus) : -1;
    return result;
}

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "lpdcam-XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the writable string, and returns that same buffer,
    // which is copied into path_.
    path_ = mkdtemp(pattern.data());
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void prepare_run_directory(const std::string& dir) {
    std::error_code ignored;
    fs::create_directory_symlink(fs::path(RUN_DIR) / "lpd_cam", fs::path(dir) / "lpd_cam", ignored);
}

std::vector<std::pair<std::string, std::string>> with_free_ws_port(
    std::vector<std::pair<std::string, std::string>> env) {
    for (const auto& [name, value] : env) {
        // A port chosen by the caller stays as it is.
        if (name == "YOLOX_WS_PORT") return env;
    }
    env.emplace_back("YOLOX_WS_PORT", std::to_string(free_port()));
    return env;
}

std::vector<std::string> files_in(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> found;
    std::error_code ignored;
    // A `dir` that cannot be opened gives the end iterator and so an empty list. Folders whose
    // path ends in `suffix` are listed too.
    for (const auto& entry : fs::recursive_directory_iterator(dir, ignored)) {
        const std::string name = entry.path().string();
        if (name.size() >= suffix.size() && name.ends_with(suffix)) found.push_back(name);
    }
    return found;
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string last_line(const std::string& text) {
    const auto end = text.find_last_not_of('\n');
    if (end == std::string::npos) return "";
    const auto begin = text.rfind('\n', end);
    // For "a\nbc\n\n", end is 3 and begin 1, giving 2 characters from index 2: "bc". Without an
    // earlier line end, begin is npos and the unsigned subtraction wraps to end + 1, the whole
    // length.
    return text.substr(begin == std::string::npos ? 0 : begin + 1, end - begin);
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Asked before the clock is checked, so even a limit of zero asks once.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
