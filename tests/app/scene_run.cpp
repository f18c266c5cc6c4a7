/*
 * Runs the application on a second thread while the calling thread is its WebSocket client, then
 * gathers what the run left on disk. Documents are stamped as they arrive, and the result, truth
 * file and logs are added after the process has ended. The temporary directory must outlast the
 * process, which works and writes in it.
 */
#include "tests/app/scene_run.h"

#include <unistd.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "tests/io/ws_test_client.h"

namespace {

// On Linux steady_clock reads CLOCK_MONOTONIC, so these values compare directly with the truth
// file's stamps.
int64_t monotonic_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

SceneRun run_scene(std::chrono::seconds enter_after, bool with_reader) {
    namespace fs = std::filesystem;
    SceneRun run;
    TempDir dir;
    prepare_run_directory(dir.path());
    if (with_reader) {
        std::error_code error;
        fs::create_directory_symlink(fs::path(RUN_DIR) / "plate_reader",
                                     fs::path(dir.path()) / "plate_reader", error);
    }
    const std::string truth = dir.path() + "/truth.jsonl";
    const int port = free_port();
    auto app = std::async(std::launch::async, [&] {
        ProcessOptions options;
        options.cwd = dir.path();
        options.env = {{"YOLOX_WS_PORT", std::to_string(port)}, {"HOSTBOARD_TRUTH", truth}};
        options.input = "\n";
        options.input_delay = enter_after;
        // Counted from the start of the process, so 60 seconds remain after ENTER is sent.
        options.time_limit = enter_after + std::chrono::seconds(60);
        return run_process(APP_BINARY, options);
    });

    WsTestClient client;
    run.connected = wait_for(
        [&] { return client.connect(port) && client.upgrade("json").protocol == "json"; });
    // Until the server's Close frame at the end of the run (or the connection's end); the first
    // document follows the model's load, which a busy machine slows down.
    while (run.connected) {
        const auto message = client.receive(60000);
        // WebSocket opcodes: 8 is Close, 1 is text.
        if (!message || message->opcode == 8) break;
        if (message->opcode != 1) {
            ++run.other_messages;
            continue;
        }
        const auto parsed = nlohmann::json::parse(message->payload);
        run.documents.push_back({monotonic_us(), boxes_of(parsed.at("boxes"))});
    }
    // Waits for the process to end, also when the client never connected; the files are read only
    // after that.
    run.result = app.get();
    run.frames = parse_truth(read_file(truth));
    for (const std::string& log : files_in(dir.path() + "/logs", ".log")) run.log += read_file(log);
    return run;
}
