// The complete application on the simulated board: frames and documents reach WebSocket clients,
// the log has the cycle and detection lines, and the pipeline's start-up failures and run-time
// faults end it the way the operator expects.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "tests/app/process_runner.h"
#include "tests/io/access_files.h"
#include "tests/io/exposition_check.h"
#include "tests/io/ws_test_client.h"

namespace fs = std::filesystem;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

std::string log_text(const std::string& dir) {
    std::string text;
    for (const auto& file : files_in(dir + "/logs", ".log")) text += read_file(file);
    return text;
}

// Runs the application in `dir`. ENTER comes once `enter_when` holds (asked every 20 ms while it
// runs), at once without it; `child` receives its process id while it runs.
ProcessResult run_app(const std::string& dir, Env env, std::function<bool()> enter_when = {},
                      bool prepare = true, std::atomic<pid_t>* child = nullptr) {
    if (prepare) prepare_run_directory(dir);
    ProcessOptions options;
    options.cwd = dir;
    options.env = with_free_ws_port(std::move(env));
    options.input = "\n";
    options.input_when = std::move(enter_when);
    options.child_pid = child;
    options.time_limit = std::chrono::seconds(150);
    return run_process(APP_BINARY, options);
}

// No ENTER: the run must end by itself.
bool never() { return false; }

// ENTER for a run in the background, once the test's checks against the running application are
// done: when done() is called or the object goes (a failed check ends the run at once, too).
class EnterWhenDone {
public:
    ~EnterWhenDone() { done(); }
    void done() { *done_ = true; }
    std::function<bool()> condition() const {
        return [flag = done_] { return flag->load(); };
    }

private:
    std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

// Whether a thread of process `pid` waits in select without a time limit: the application's only
// such wait is the capture thread's for the camera's next frame.
bool waits_for_a_frame(pid_t pid) {
    if (pid <= 0) return false;
    std::error_code ignored;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream file(task.path() / "syscall");
        long number = -1;
        std::string nfds, readable, writable, exceptional, timeout;
        if (file >> number >> nfds >> readable >> writable >> exceptional >> timeout &&
            number == SYS_pselect6 && timeout == "0x0") {
            return true;
        }
    }
    return false;
}

// A model folder whose graph is only its input, of the given element type and shape: it loads,
// and its input is what start-up checks.
void write_input_only_model(const std::string& dir, const std::string& dltype,
                            const std::string& shape = "[1,3,640,640]") {
    const fs::path model = fs::path(dir) / "lpd_cam";
    fs::create_directories(model);
    fs::create_symlink(fs::path(RUN_DIR) / "lpd_cam" / "deploy.so", model / "deploy.so");
    fs::create_directory_symlink(fs::path(RUN_DIR) / "lpd_cam" / "preprocess",
                                 model / "preprocess");
    std::ofstream(model / "deploy.json")
        << R"({"nodes":[{"op":"null","name":"images","inputs":[]}],"arg_nodes":[0],)"
        << R"("heads":[[0,0,0]],"node_row_ptr":[0,1],"attrs":{"dltype":["list_str",[")" << dltype
        << R"("]],"shape":["list_shape",[)" << shape << R"(]],"storage_id":["list_int",[0]],)"
        << R"("target":["str","kpx"]}})";
    const uint64_t empty_list[4] = {0xF7E58D4F05049CB7ULL, 0, 0, 0};
    std::ofstream(model / "deploy.params", std::ios::binary)
        .write(reinterpret_cast<const char*>(empty_list), sizeof empty_list);
}

TEST(Pipeline, NormalRunPublishesFramesAndDocumentsAndLogsEveryCycle) {
    TempDir dir;
    const int port = free_port();
    std::future<ProcessResult> app;
    EnterWhenDone enter;  // after `app`, so that a failed check sends ENTER before waiting for it
    app = std::async(std::launch::async, [&, when = enter.condition()] {
        return run_app(dir.path(), {{"YOLOX_WS_PORT", std::to_string(port)}}, when);
    });

    // Clients connect while the application starts.
    WsTestClient mjpeg, json;
    ASSERT_TRUE(wait_for([&] {
        return mjpeg.connect(port) && mjpeg.upgrade("mjpeg").protocol == "mjpeg";
    }));
    ASSERT_TRUE(json.connect(port));
    ASSERT_EQ(json.upgrade("json").protocol, "json");

    std::set<std::string> frames;
    // The first picture follows the model's load, which a busy machine slows down.
    for (int i = 0; i < 40; ++i) {
        const auto message = mjpeg.receive(i == 0 ? 90000 : 10000);
        if (!message) break;
        EXPECT_EQ(message->opcode, 2);
        EXPECT_EQ(message->payload.substr(0, 2), "\xFF\xD8");  // a JPEG picture
        frames.insert(message->payload);
    }
    EXPECT_GT(frames.size(), 3u);  // new pictures keep coming, not one picture repeated

    const auto document = json.receive(90000);
    ASSERT_TRUE(document);
    EXPECT_EQ(document->opcode, 1);
    const auto parsed = nlohmann::ordered_json::parse(document->payload);
    std::vector<std::string> keys;
    for (const auto& item : parsed.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "w", "h", "boxes", "time_ms"}));
    EXPECT_EQ(parsed["model"], "yolox");
    EXPECT_EQ(parsed["w"], 1920);
    EXPECT_EQ(parsed["h"], 1080);
    std::vector<std::string> times;
    for (const auto& item : parsed["time_ms"].items()) times.push_back(item.key());
    EXPECT_EQ(times, (std::vector<std::string>{"pre", "inf", "post"}));
    for (const auto& box : parsed["boxes"]) {
        std::vector<std::string> members;
        for (const auto& item : box.items()) members.push_back(item.key());
        // Without a plate reader no box carries a text.
        EXPECT_EQ(members,
                  (std::vector<std::string>{"cls", "label", "prob", "x", "y", "w", "h", "track"}));
        EXPECT_EQ(box["label"], "License plate");
        EXPECT_GE(box["track"], 1);
    }

    enter.done();
    const ProcessResult r = app.get();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("[ERROR] "), std::string::npos) << r.err;
    EXPECT_EQ(last_line(r.out), "Application End");
    EXPECT_NE(r.out.find("WebSocket ready: ws://<board_ip>:" + std::to_string(port) +
                         "  (protocols: mjpeg, json)\n"),
              std::string::npos);
    for (const char* line :
         {"Capture Thread Terminated", "Img Thread Terminated", "AI Inference Thread Terminated",
          "[INFO] USB Camera: /dev/video0", "[TIME] PreRuntime KPX-AI processing time : "}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line;
    }

    const std::string log = log_text(dir.path());
    EXPECT_NE(log.find("[START] Start KPX-AI Inference...\n"), std::string::npos);
    EXPECT_NE(log.find("Inference ----------- No. 1\n"), std::string::npos);
    const size_t cycles = count_of(log, "Total AI Time  : ");
    EXPECT_GT(cycles, 3u);
    EXPECT_EQ(count_of(log, "PreProcess     : "), cycles);
    EXPECT_EQ(count_of(log, "Inference      : "), cycles);
    EXPECT_EQ(count_of(log, "PostProcess: "), cycles);
    EXPECT_EQ(count_of(log, " Bounding Box Count  : "), cycles);
    // Each live detection has its block of four lines.
    EXPECT_EQ(count_of(log, " Bounding Box Number : "), count_of(log, " Probability         : "));
    EXPECT_EQ(count_of(log, " Detected Class      : License plate (Class 0)"),
              count_of(log, " Bounding Box Number : "));
    // Without its model directory the application says once that plates are not read.
    EXPECT_EQ(
        count_of(log, "Plates are not read: no plate reader model directory \"plate_reader\""), 1u);
}

// The operators' pages against the running application: rates within the camera's 30 frames per
// second, client counts that follow connections, a snapshot of the output size, and metrics in the
// exposition format that agree with the state.
TEST(Pipeline, OperatorsPagesShowTheRunningFigures) {
    TempDir dir;
    const int port = free_port();
    std::future<ProcessResult> app;
    EnterWhenDone enter;
    app = std::async(std::launch::async, [&, when = enter.condition()] {
        return run_app(dir.path(), {{"YOLOX_WS_PORT", std::to_string(port)}}, when);
    });
    auto read_state = [&] {
        const HttpAnswer answer = http_get(port, "/state");
        return answer.status == 200 ? nlohmann::json::parse(answer.body, nullptr, false)
                                    : nlohmann::json();
    };
    // Rates need a few seconds of samples; the first cycles need the model loaded. ENTER comes
    // once the checks below are done.
    nlohmann::json state;
    wait_for([&] {
        state = read_state();
        return state.is_object() && state["uptime_s"] >= 4 && state["frames_analysed"] >= 2;
    });
    ASSERT_TRUE(state.is_object() && state["frames_analysed"] >= 2) << state.dump();
    // The camera sends at most 30 frames per second (one more for the window's edges); how many it
    // reaches depends on how fast the simulated camera renders on a busy or instrumented build.
    EXPECT_GT(state["camera_fps"], 0) << state.dump();
    EXPECT_LE(state["camera_fps"], 31) << state.dump();
    EXPECT_GT(state["analysed_fps"], 0) << state.dump();
    EXPECT_GT(state["presented_fps"], 0) << state.dump();
    EXPECT_LE(state["presented_fps"], state["camera_fps"].get<double>() + 1) << state.dump();
    EXPECT_LE(state["frames_analysed"], state["frames_captured"]);
    EXPECT_LE(state["frames_presented"], state["frames_captured"]);
    EXPECT_GT(state["stage_ms"]["inf"]["median"], 0);
    EXPECT_GE(state["stage_ms"]["inf"]["p95"], state["stage_ms"]["inf"]["median"]);
    EXPECT_TRUE(state["last_error"].is_null());
    EXPECT_EQ(state["model"]["directory"], "lpd_cam");
    EXPECT_EQ(state["model"]["input"]["shape"], (nlohmann::json{1, 3, 640, 640}));
    EXPECT_EQ(state["version"], LPD_CAM_VERSION);  // the project's version of this build

    auto clients_become = [&](int mjpeg) {
        return wait_for([&] { return read_state()["clients"]["mjpeg"] == mjpeg; });
    };
    {
        WsTestClient viewer;
        ASSERT_TRUE(viewer.connect(port));
        ASSERT_EQ(viewer.upgrade("mjpeg").status, 101);
        EXPECT_TRUE(clients_become(1));
    }
    EXPECT_TRUE(clients_become(0));

    const HttpAnswer snapshot = http_get(port, "/snapshot.jpg");
    EXPECT_EQ(snapshot.status, 200);
    const std::vector<unsigned char> bytes(snapshot.body.begin(), snapshot.body.end());
    const cv::Mat picture = cv::imdecode(bytes, cv::IMREAD_COLOR);
    EXPECT_EQ(picture.cols, 1920);
    EXPECT_EQ(picture.rows, 1080);

    const Exposition metrics = check_exposition(http_get(port, "/metrics").body);
    ASSERT_EQ(metrics.error, "");
    EXPECT_GE(metrics.values.at("lpd_cam_frames_captured_total"), state["frames_captured"]);
    EXPECT_GE(metrics.values.at("lpd_cam_stage_duration_seconds_count{stage=\"inf\"}"),
              state["frames_analysed"]);
    EXPECT_EQ(metrics.values.at("lpd_cam_errors_total"), 0);

    enter.done();
    const ProcessResult r = app.get();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(last_line(r.out), "Application End");
}

TEST(Pipeline, StartUpFailures) {
    const struct {
        const char* name;
        Env env;
        const char* model_input;  // element type of a stand-in model's input, or null
        std::string error;        // the last error line
        bool touches_camera;
        const char* input_shape = "[1,3,640,640]";
    } cases[] = {
        {"model input FP16", {}, "float16", "[ERROR] Input data type : FP16.\n", false},
        {"model input neither FP32 nor FP16",
         {},
         "int8",
         "[ERROR] Input data type : neither FP32 nor FP16.\n",
         false},
        // The network would read (or leave) bytes beyond the pre-processing result.
        {"model input smaller than the pre-processing result",
         {},
         "float32",
         "[ERROR] Pre-processing result of 4915200 bytes does not fit the model input of "
         "3686400 bytes.\n",
         false,
         "[1,3,480,640]"},
        {"model input larger than the pre-processing result",
         {},
         "float32",
         "[ERROR] Pre-processing result of 4915200 bytes does not fit the model input of "
         "6553600 bytes.\n",
         false,
         "[1,4,640,640]"},
        {"camera refuses the format",
         {{"HOSTBOARD_FAULTS", "VIDIOC_S_FMT=EINVAL"}},
         nullptr,
         "[ERROR] Failed to initialize Camera.\n",
         true},
        {"no USB camera",
         {{"HOSTBOARD_CAMERAS", "0:vivid"}},
         nullptr,
         "[ERROR] Failed to initialize Camera.\n",
         false},
        {"pre-processing object cannot be loaded",
         {{"HOSTBOARD_FAULTS", "KPXAI_SET_ADRCONV=EIO"}},
         nullptr,
         "[ERROR] Failed to run Pre-processing Runtime Load().\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.model_input) write_input_only_model(dir.path(), c.model_input, c.input_shape);
        const ProcessResult r = run_app(dir.path(), c.env, {}, c.model_input == nullptr);
        EXPECT_EQ(r.status, 255);
        ASSERT_GE(r.err.size(), c.error.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - c.error.size()), c.error) << r.err;
        EXPECT_EQ(last_line(r.out), "Application End");
        EXPECT_EQ(r.out.find("Thread Starting"), std::string::npos);
        EXPECT_EQ(r.out.find("[INFO] USB Camera") != std::string::npos, c.touches_camera);
    }
}

// A plate reader directory that is there but cannot be used stops the start, as the detector's
// does; the camera is not touched.
TEST(Pipeline, BrokenPlateReaderDirectoryFailsTheStart) {
    const struct {
        const char* name;
        const char* graph;  // deploy.json of plate_reader, or null for none
        bool operators;     // the operator library beside it
    } cases[] = {
        {"an empty directory", nullptr, false},
        {"a graph that does not parse", "{\"nodes\": [", true},
        {"the detector's model in its place", "detector", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        prepare_run_directory(dir.path());
        const fs::path reader = fs::path(dir.path()) / "plate_reader";
        if (c.graph != nullptr && std::string(c.graph) == "detector") {
            fs::create_directory_symlink(fs::path(RUN_DIR) / "lpd_cam", reader);
        } else {
            fs::create_directories(reader);
            if (c.graph != nullptr) std::ofstream(reader / "deploy.json") << c.graph;
            if (c.operators)
                fs::create_symlink(fs::path(RUN_DIR) / "lpd_cam" / "deploy.so",
                                   reader / "deploy.so");
        }
        const ProcessResult r = run_app(dir.path(), {}, {}, false);
        EXPECT_EQ(r.status, 255);
        const std::string error = "[ERROR] Failed to load the plate reader model.\n";
        ASSERT_GE(r.err.size(), error.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - error.size()), error) << r.err;
        EXPECT_EQ(last_line(r.out), "Application End");
        EXPECT_EQ(r.out.find("[INFO] USB Camera"), std::string::npos);
    }
}

TEST(Pipeline, WebSocketPortInUse) {
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    listen(holder, 1);
    const int port = ntohs(address.sin_port);

    TempDir dir;
    const ProcessResult r = run_app(dir.path(), {{"YOLOX_WS_PORT", std::to_string(port)}});
    close(holder);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("[ERROR] Failed to start WebSocket server on port " +
                         std::to_string(port) + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("Thread Starting"), std::string::npos);
    EXPECT_EQ(last_line(r.out), "Application End");
}

// A port text that names no usable port fails the server's start instead of listening somewhere
// else or nowhere.
TEST(Pipeline, UnusableWebSocketPortFailsTheServerStart) {
    for (const char* text : {"-1", "0", "70000", "abc", "", "8081x", "4294975377"}) {
        TempDir dir;
        const ProcessResult r = run_app(dir.path(), {{"YOLOX_WS_PORT", text}});
        EXPECT_EQ(r.status, 255) << "'" << text << "'";
        EXPECT_NE(r.err.find("[ERROR] Failed to start WebSocket server on port " +
                             std::string(text) + "\n"),
                  std::string::npos)
            << "'" << text << "': " << r.err;
        EXPECT_EQ(r.out.find("WebSocket ready"), std::string::npos) << "'" << text << "'";
        EXPECT_EQ(last_line(r.out), "Application End") << "'" << text << "'";
    }
}

// Access settings that cannot be used stop the start with the server's failure line, which names
// the setting; nothing of a password or hash is printed.
TEST(Pipeline, AccessSettingsThatRefuseTheStart) {
    AccessFiles files;
    files.make_certificates();
    const std::string d = files.dir() + "/";
    const std::string good = files.write("users", AccessFiles::htpasswd_line("ann", "pw", "-B -C 4"));
    const std::string plain = files.write("plain", "ann:hunter2\n");
    const std::string apr1 = files.write("apr1", AccessFiles::htpasswd_line("ann", "pw", "-m"));
    // root reads any file, but not a folder
    const std::string unreadable_key =
        geteuid() != 0 ? files.write("key0.pem", read_file(d + "key.pem"), 0) : files.dir();
    const std::string unreadable_why = geteuid() != 0 ? "Permission denied" : "Is a directory";
    const std::string failed = "[ERROR] Failed to start WebSocket server: ";
    const struct {
        const char* name;
        Env env;
        std::string error;  // the last error line without its port, when it has one
    } cases[] = {
        {"missing password file",
         {{"LPD_CAM_AUTH_FILE", d + "none"}},
         failed + "LPD_CAM_AUTH_FILE \"" + d + "none\": cannot be read: No such file or directory"},
        {"plain password line",
         {{"LPD_CAM_AUTH_FILE", plain}},
         failed + "LPD_CAM_AUTH_FILE \"" + plain +
             "\" line 1: not a hash (a plain password?); make the file with htpasswd -B"},
        {"unknown hash scheme",
         {{"LPD_CAM_AUTH_FILE", apr1}},
         failed + "LPD_CAM_AUTH_FILE \"" + apr1 +
             "\" line 1: a hash scheme this system's crypt does not know; use htpasswd -B or "
             "mkpasswd"},
        {"unreadable key",
         {{"LPD_CAM_TLS_CERT", d + "cert.pem"}, {"LPD_CAM_TLS_KEY", unreadable_key}},
         failed + "LPD_CAM_TLS_KEY \"" + unreadable_key + "\": " + unreadable_why},
        {"certificate and key that do not match",
         {{"LPD_CAM_TLS_CERT", d + "cert.pem"}, {"LPD_CAM_TLS_KEY", d + "other_key.pem"}},
         failed + "LPD_CAM_TLS_KEY \"" + d + "other_key.pem\" does not belong to LPD_CAM_TLS_CERT \"" +
             d + "cert.pem\""},
        {"certificate without key",
         {{"LPD_CAM_TLS_CERT", d + "cert.pem"}},
         failed + "LPD_CAM_TLS_CERT and LPD_CAM_TLS_KEY must be set together"},
        {"bad bind address",
         {{"LPD_CAM_BIND", "camera.local"}, {"LPD_CAM_AUTH_FILE", good}},
         failed + "LPD_CAM_BIND \"camera.local\" is not an IPv4 or IPv6 address"},
        {"bind address of no interface here",
         {{"LPD_CAM_BIND", "192.0.2.1"}},
         "at LPD_CAM_BIND 192.0.2.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const ProcessResult r = run_app(dir.path(), c.env);
        EXPECT_EQ(r.status, 255);
        const std::string error = c.error + "\n";
        ASSERT_GE(r.err.size(), error.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - error.size()), error) << r.err;
        EXPECT_EQ(r.out.find("WebSocket ready"), std::string::npos);
        EXPECT_EQ(r.out.find("Thread Starting"), std::string::npos);
        EXPECT_EQ(last_line(r.out), "Application End");
        EXPECT_EQ((r.out + r.err + log_text(dir.path())).find("hunter2"), std::string::npos);
    }
}

// With every access setting: the ready line says where and how, a password file that any user may
// read gives a warning, HTTPS needs the credentials, and neither the console, the log nor the
// pages show a password, a hash or the key.
TEST(Pipeline, CredentialsAndTlsOnALoopbackAddress) {
    AccessFiles files;
    files.make_certificates();
    const std::string line = AccessFiles::htpasswd_line("ann", "s3cret words", "-B -C 4");
    const std::string users = files.write("users", line + "\n", 0644);
    for (const std::string address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        TempDir dir;
        const int port = free_port();
        const std::string host = address == "::1" ? "[::1]" : address;
        const std::string curl = "curl -s -g --cacert '" + files.dir() + "/ca.pem' ";
        const std::string url = "'https://" + host + ":" + std::to_string(port);
        std::string without, state, metrics;
        std::future<ProcessResult> app;
        EnterWhenDone enter;  // after `app`, so that a failed check sends ENTER before waiting for it
        app = std::async(std::launch::async, [&, when = enter.condition()] {
            return run_app(dir.path(),
                           {{"YOLOX_WS_PORT", std::to_string(port)},
                            {"LPD_CAM_BIND", address},
                            {"LPD_CAM_AUTH_FILE", users},
                            {"LPD_CAM_TLS_CERT", files.dir() + "/cert.pem"},
                            {"LPD_CAM_TLS_KEY", files.dir() + "/key.pem"}},
                           when);
        });
        // The first answer comes once the application listens (curl says 000 until then).
        wait_for([&] {
            without = run_command(curl + "-o /dev/null -w '%{http_code}' " + url + "/state'");
            return without != "000";
        });
        state = run_command(curl + "-u 'ann:s3cret words' " + url + "/state'");
        metrics = run_command(curl + "-u 'ann:s3cret words' " + url + "/metrics'");
        enter.done();
        const ProcessResult r = app.get();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(without, "401");
        EXPECT_NE(state.find("\"version\""), std::string::npos) << state;
        EXPECT_NE(metrics.find("lpd_cam_frames_captured_total"), std::string::npos);
        EXPECT_NE(r.out.find("WebSocket ready: wss://" + host + ":" + std::to_string(port) +
                             "  (protocols: mjpeg, json)  credentials required\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.err.find("[WARNING] LPD_CAM_AUTH_FILE \"" + users +
                             "\" may be read by every user of this system (chmod o-r it)\n"),
                  std::string::npos)
            << r.err;
        const std::string everything = r.out + r.err + log_text(dir.path()) + state + metrics;
        const std::string hash = line.substr(4);
        for (const std::string& secret : {std::string("s3cret"), hash, hash.substr(7, 22),
                                         std::string("PRIVATE KEY")})
            EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
    }
}

TEST(Pipeline, DefaultWebSocketPortIs8081) {
    TempDir dir;
    prepare_run_directory(dir.path());
    ProcessOptions options;
    options.cwd = dir.path();
    options.input = "\n";
    options.input_delay = std::chrono::milliseconds(500);
    const ProcessResult r = run_process(APP_BINARY, options);
    EXPECT_NE(r.out.find("WebSocket ready: ws://<board_ip>:8081  (protocols: mjpeg, json)\n"),
              std::string::npos)
        << r.out << r.err;
}

TEST(Pipeline, AcceleratorTimeOutEndsTheInferenceThreadAndTheRunCleanly) {
    TempDir dir;
    const ProcessResult r = run_app(dir.path(), {{"HOSTBOARD_FAULTS", "run=timeout"}}, never);
    EXPECT_TRUE(
        r.err.ends_with("\n[ERROR] KPX-AI timed out : errno=0\n"
                        "[ERROR] Failed to run Pre-processing Runtime Pre()\n"))
        << r.err;
    // A worker thread's failure ends the program without changing the exit status.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("AI Inference Thread Terminated"), std::string::npos);
    EXPECT_EQ(r.out.find("key Detected."), std::string::npos);
    EXPECT_EQ(last_line(r.out), "Application End");
}

// The end of each run is kept in the run directory: the next start's pages show its time, status and
// reason (here a worker fault's message), or that none was recorded (a killed run), and count the
// restarts.
TEST(Pipeline, NextStartShowsHowThePreviousRunEnded) {
    TempDir dir;
    const ProcessResult fault = run_app(dir.path(), {{"HOSTBOARD_FAULTS", "run=timeout"}}, never);
    ASSERT_EQ(fault.status, 0) << fault.err;

    const int port = free_port();
    auto read_state = [&] {
        const HttpAnswer answer = http_get(port, "/state");
        return answer.status == 200 ? nlohmann::json::parse(answer.body, nullptr, false)
                                    : nlohmann::json();
    };
    // The second run shows the fault, then is killed as soon as it has.
    nlohmann::json second;
    std::string second_metrics;
    ProcessOptions options;
    options.cwd = dir.path();
    options.env = {{"YOLOX_WS_PORT", std::to_string(port)}};
    options.signal = SIGKILL;
    options.signal_when = [&] {
        second = read_state();
        if (!second.is_object()) return false;
        second_metrics = http_get(port, "/metrics").body;
        return true;
    };
    options.time_limit = std::chrono::seconds(150);
    run_process(APP_BINARY, options);
    ASSERT_TRUE(second.is_object());
    EXPECT_EQ(second["previous_end"]["status"], 0) << second.dump();
    EXPECT_EQ(second["previous_end"]["reason"], "Failed to run Pre-processing Runtime Pre()");
    EXPECT_TRUE(second["previous_end"]["time"].is_string());
    EXPECT_EQ(second["restarts_total"], 1);
    const Exposition metrics = check_exposition(second_metrics);
    ASSERT_EQ(metrics.error, "");
    EXPECT_EQ(metrics.values.at("lpd_cam_restarts_total"), 1);

    nlohmann::json third;
    const ProcessResult last = run_app(dir.path(), {{"YOLOX_WS_PORT", std::to_string(port)}}, [&] {
        third = read_state();
        return third.is_object();
    }, false);
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_TRUE(third["previous_end"]["time"].is_null()) << third.dump();
    EXPECT_TRUE(third["previous_end"]["status"].is_null());
    EXPECT_EQ(third["previous_end"]["reason"],
              "No end was recorded: the program was killed, crashed or lost power.");
    EXPECT_EQ(third["restarts_total"], 2);
}

// A named pipe standing in for a file that the application reads during start-up: its read waits
// until the test feeds the pipe, or for ever, as a camera that does not answer or a slow load.
class StalledFile {
public:
    explicit StalledFile(std::string path) : path_(std::move(path)) { mkfifo(path_.c_str(), 0600); }
    ~StalledFile() {
        if (fd_ != -1) close(fd_);
    }
    StalledFile(const StalledFile&) = delete;
    StalledFile& operator=(const StalledFile&) = delete;
    const std::string& path() const { return path_; }
    // True once the application has opened the file and waits for its bytes.
    bool waited_for() {
        if (fd_ == -1) fd_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
        return fd_ != -1;
    }
    // The bytes, then the end of the file.
    void feed(const std::string& bytes) {
        if (!waited_for()) return;
        fcntl(fd_, F_SETFL, 0);
        [[maybe_unused]] const ssize_t n = write(fd_, bytes.data(), bytes.size());
        close(fd_);
        fd_ = -1;
    }

private:
    std::string path_;
    int fd_ = -1;
};

// A stop signal during start-up ends the program there: a step that ends after it is followed by
// the shutdown of what was started (status 0); a step that does not end within the grace time is
// abandoned with a message (status 255). Both say "Application End" and leave a complete log.
TEST(Pipeline, StopSignalDuringStartUp) {
    const std::string model_graph = read_file(std::string(RUN_DIR) + "/lpd_cam/deploy.json");
    ASSERT_FALSE(model_graph.empty());
    const struct {
        const char* name;
        int signal;
        bool camera_hangs;  // else the model's graph arrives after the signal
        int status;
        std::string error;  // standard error's last line
    } cases[] = {
        {"the model load ends after the signal", SIGINT, false, 0, ""},
        {"the camera does not answer", SIGTERM, true, 255,
         "[ERROR] Start-up did not end within 10 s of the stop signal.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path model = fs::path(dir.path()) / "lpd_cam";
        ProcessOptions options;
        std::unique_ptr<StalledFile> stalled;
        if (c.camera_hangs) {
            prepare_run_directory(dir.path());
            stalled = std::make_unique<StalledFile>(dir.path() + "/camera.fifo");
            options.env = {{"HOSTBOARD_CAMERAS", "0:uvcvideo:file=" + stalled->path()}};
        } else {
            fs::create_directories(model);
            for (const char* name : {"deploy.so", "deploy.params", "preprocess"})
                fs::create_symlink(fs::path(RUN_DIR) / "lpd_cam" / name, model / name);
            stalled = std::make_unique<StalledFile>((model / "deploy.json").string());
            options.after_signal = [&] { stalled->feed(model_graph); };
        }
        options.cwd = dir.path();
        options.env = with_free_ws_port(options.env);
        options.signal = c.signal;
        options.signal_when = [&] { return stalled->waited_for(); };
        options.time_limit = std::chrono::seconds(150);
        const ProcessResult r = run_process(APP_BINARY, options);

        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.error.empty()) {
            EXPECT_EQ(r.err.find("[ERROR] "), std::string::npos) << r.err;
        } else {
            EXPECT_TRUE(r.err.ends_with(c.error)) << r.err;
            EXPECT_EQ(count_of(r.err, "[ERROR] "), 1u) << r.err;
        }
        EXPECT_NE(r.out.find("Stop signal received.\n"), std::string::npos) << r.out;
        // The camera comes after the model, and nothing after the camera is started.
        EXPECT_NE(r.out.find("[INFO] USB Camera: /dev/video0"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("WebSocket ready"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Thread Starting"), std::string::npos) << r.out;
        EXPECT_EQ(last_line(r.out), "Application End");
        const std::string log = log_text(dir.path());
        EXPECT_NE(log.find("  TQ/M7K KPX-AI Sample Application\n"), std::string::npos) << log;
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), '\n');
    }
}

TEST(Pipeline, CameraThatStopsDeliveringFailsTheCaptureJoin) {
    TempDir dir;
    // ENTER comes once the capture thread waits for its first frame.
    std::atomic<pid_t> child{0};
    const ProcessResult r = run_app(
        dir.path(), {{"HOSTBOARD_FAULTS", "camera=stall"}},
        [&] { return waits_for_a_frame(child.load()); }, true, &child);
    EXPECT_TRUE(r.err.ends_with("\n[ERROR] Failed to exit Capture Thread on time.\n")) << r.err;
    EXPECT_EQ(count_of(r.err, "[ERROR] "), 1u);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("Img Thread Terminated"), std::string::npos);
    EXPECT_NE(r.out.find("AI Inference Thread Terminated"), std::string::npos);
    EXPECT_EQ(r.out.find("Capture Thread Terminated"), std::string::npos) << r.out;
    EXPECT_EQ(last_line(r.out), "Application End");
}

}  // namespace
