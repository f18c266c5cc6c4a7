// Runs the application binary as a child process, as an operator would from a shell: in a working
// directory, with extra environment, with standard input fed through a pipe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct ProcessResult {
    int status = -1;  // exit status, or -1 when killed at the time limit
    std::string out;
    std::string err;
};

enum class StandardInput {
    pipe,      // a pipe that the runner writes `input` to
    closed,    // descriptor 0 closed, as a service manager may start a program
    dev_null,  // /dev/null
};

struct ProcessOptions {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string cwd;
    StandardInput stdin_kind = StandardInput::pipe;
    std::string input;                         // written to standard input ...
    std::chrono::milliseconds input_delay{0};  // ... after this delay
    // ... or, when set, as soon as this returns true (asked every 20 ms while the child runs)
    std::function<bool()> input_when;
    bool close_input = true;  // then standard input is closed (end of file)
    // When `signal` is set, it is sent to the child as soon as `signal_when` returns true (asked
    // every 20 ms while the child runs), instead of writing the input; `after_signal` then runs.
    int signal = 0;
    std::function<bool()> signal_when;
    std::function<void()> after_signal;
    // Receives the child's process id while it runs, for conditions that look at the process.
    std::atomic<pid_t>* child_pid = nullptr;
    std::chrono::milliseconds time_limit{30000};
};

ProcessResult run_process(const std::string& binary, const ProcessOptions& options);

// A fresh working directory under the system's temporary folder, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Makes `dir` a run directory: the model folder of the build's run directory, linked.
void prepare_run_directory(const std::string& dir);
// `env` plus YOLOX_WS_PORT set to a port that is free now, so that tests can run side by side.
std::vector<std::pair<std::string, std::string>> with_free_ws_port(
    std::vector<std::pair<std::string, std::string>> env);

// Every file under `dir` whose name ends in `suffix`.
std::vector<std::string> files_in(const std::string& dir, const std::string& suffix);
std::string read_file(const std::string& path);
// The last non-empty line of `text`, without its line end.
std::string last_line(const std::string& text);
// How often `part` occurs in `text` (overlapping occurrences too).
size_t count_of(const std::string& text, const std::string& part);

// Asks `condition` every 50 ms until it holds or `limit` has passed; whether it held. The limit only
// bounds a fault: on a busy or instrumented build the application may take long to start, and the
// wait ends as soon as the condition holds.
bool wait_for(const std::function<bool()>& condition,
              std::chrono::milliseconds limit = std::chrono::seconds(90));
