/*
 * Holds the start and stop steps of the detection pipeline. Loading goes from pre-processing and
 * model through the size check and the optional plate reader to the camera and picture object;
 * then come the server and the three threads. The steps share the capture pointer and the thread
 * handles, and shutdown undoes them in roughly reverse order. A start step that fails undoes what
 * it started itself, except pipeline_load, which can leave a running camera to
 * pipeline_close_camera.
 */
#include "app/pipeline.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "app/capture_thread.h"
#include "app/define.h"
#include "app/detection_events.h"
#include "app/image_thread.h"
#include "app/inference_thread.h"
#include "app/output_frame.h"
#include "app/plate_reader.h"
#include "app/termination.h"
#include "app/wait_join.h"
#include "io/camera.h"
#include "io/image_yolov6.h"
#include "io/run_stats.h"
#include "io/server_access.h"
#include "io/ws_server.h"
#include "runtime/KeloKpxRuntimeWrapper.h"
#include "runtime/PreRuntimeM7K.h"

extern PreRuntime preruntime;
extern KeloKpxRuntimeWrapper runtime;
extern Image img;
extern PlateReader plate_reader;

namespace {

constexpr int default_ws_port = 8081;

// Owned here: null before a camera is started and after it is closed, which pipeline_close_camera
// takes as nothing to do. The capture thread borrows the pointer, so it must have ended before the
// delete.
Camera* capture = nullptr;
pthread_t ai_inf_thread, capture_thread, img_thread;

// The runtime's answer to a question about the model's input; -1 after a message when the
// runtime raises an error (an unusable type, an unknown size).
template <typename Question>
int64_t ask_model(Question question) {
    try {
        return question();
    } catch (const std::exception& error) {
        fprintf(stderr, "[ERROR] %s\n", error.what());
        return -1;
    }
}

int8_t start_camera_and_picture() {
    capture = new Camera;
    if (const int8_t code = capture->start_camera(); code != 0) {
        fprintf(stderr, "[ERROR] Failed to initialize Camera.\n");
        // Cleared at once, so that the later shutdown step does not close a camera that failed to
        // start. If the picture object fails below, the pointer stays and that step closes the
        // running camera.
        delete capture;
        capture = nullptr;
        return code;
    }
    if (const int8_t code = img.init(640, 480, 2, output_frame_w, output_frame_h, 4,
                                     capture->wayland_buf->virt_addr);
        code != 0) {
        fprintf(stderr, "[ERROR] Failed to initialize Image object.\n");
        return code;
    }
    return 0;
}

// The port that YOLOX_WS_PORT names: the default when unset, 0 when the text is not a whole number
// from 1 to 65535 (a port the server could not listen on as asked).
int ws_port(const char* text) {
    if (text == nullptr) return default_ws_port;
    errno = 0;
    char* end = nullptr;
    const long port = strtol(text, &end, 10);
    // end == text catches empty text, *end catches trailing characters and errno catches overflow.
    // So "9000" gives 9000, while "90a", "0" and "70000" give 0.
    if (end == text || *end != '\0' || errno != 0 || port < 1 || port > 65535) return 0;
    return static_cast<int>(port);
}

}  // namespace

int8_t pipeline_load(uint64_t start_address) {
    if (preruntime.Load(pre_dir, 0xFFFFFFFF, 0) > 0) {
        fprintf(stderr, "[ERROR] Failed to run Pre-processing Runtime Load().\n");
        return -1;
    }
    if (!runtime.LoadModel(model_dir, start_address)) {
        fprintf(stderr, "[ERROR] Failed to load model.\n");
        return -1;
    }
    const int type = static_cast<int>(ask_model([] { return runtime.GetInputDataType(0); }));
    if (type == 1) {
        fprintf(stderr, "[ERROR] Input data type : FP16.\n");
        return -1;
    }
    // An exception inside ask_model arrives here as -1 and is refused like an unknown type.
    if (type != 0) {
        fprintf(stderr, "[ERROR] Input data type : neither FP32 nor FP16.\n");
        return -1;
    }
    // Every frame's result becomes the whole model input: their sizes must agree.
    const int64_t input_bytes = ask_model([] { return runtime.GetInputByteSize(0); });
    // Must come before the cast below, which would turn -1 into a huge size.
    if (input_bytes < 0) return -1;
    const uint64_t result_bytes = preruntime.GetResultSize();
    if (static_cast<uint64_t>(input_bytes) != result_bytes) {
        fprintf(stderr,
                "[ERROR] Pre-processing result of %llu bytes does not fit the model input of "
                "%lld bytes.\n",
                static_cast<unsigned long long>(result_bytes), static_cast<long long>(input_bytes));
        return -1;
    }
    g_stats.setModel(model_dir, runtime.GetInputShape(0));
    const int8_t reader = plate_reader.load(reader_dir);
    if (reader < 0) {
        fprintf(stderr, "[ERROR] Failed to load the plate reader model.\n");
        return -1;
    }
    // 1 means that there is no model directory, which is allowed: start-up goes on without reading
    // plates.
    if (reader > 0) {
        spdlog::info("Plates are not read: no plate reader model directory \"{}\"", reader_dir);
    } else {
        spdlog::info("Plate reader loaded from \"{}\"", reader_dir);
    }
    return start_camera_and_picture();
}

bool pipeline_start_server() {
    const char* text = getenv("YOLOX_WS_PORT");
    const int port = ws_port(text);
    if (port == 0) {
        // text is not null here, because an unset variable gives the default port and never 0.
        fprintf(stderr, "[ERROR] Failed to start WebSocket server on port %s\n", text);
        return false;
    }
    ServerAccess access;
    std::vector<std::string> warnings;
    if (const std::string problem = read_server_access(access, warnings); !problem.empty()) {
        fprintf(stderr, "[ERROR] Failed to start WebSocket server: %s\n", problem.c_str());
        return false;
    }
    for (const std::string& warning : warnings) {
        fprintf(stderr, "[WARNING] %s\n", warning.c_str());
        spdlog::warn("{}", warning);
    }
    // An IPv6 address needs brackets before the port: ::1 is shown as [::1]. With no bind address
    // a placeholder stands in for the host.
    const std::string host = access.bind_address.empty() ? "<board_ip>"
                             : access.bind_address.find(':') != std::string::npos
                                 ? "[" + access.bind_address + "]"
                                 : access.bind_address;
    const char* const scheme = access.tls_cert.empty() ? "ws" : "wss";
    const bool credentials = !access.accounts.empty();
    // Copied before access is moved into g_ws, as the failure message below still needs it.
    const std::string bind = access.bind_address;
    // Started before the server, which is given its events page. If the server then fails, the
    // service is stopped here, because main's shutdown after a failed server start skips
    // pipeline_stop_server.
    if (!detection_events_start()) return false;
    g_ws.setEventsPage(detection_events_page());
    g_ws.setAccess(std::move(access));
    if (!g_ws.start(port, &g_stats)) {
        detection_events_stop();
        if (bind.empty()) {
            fprintf(stderr, "[ERROR] Failed to start WebSocket server on port %d\n", port);
        } else {
            fprintf(stderr, "[ERROR] Failed to start WebSocket server on port %d at LPD_CAM_BIND %s\n",
                    port, bind.c_str());
        }
        return false;
    }
    printf("WebSocket ready: %s://%s:%d  (protocols: mjpeg, json)%s\n", scheme, host.c_str(), port,
           credentials ? "  credentials required" : "");
    return true;
}

// Main does not call pipeline_join_threads after a failure here, so each branch joins just the
// threads created so far. Termination is requested first, so that a thread being joined can learn
// that it has to end.
int8_t pipeline_start_threads() {
    if (pthread_create(&ai_inf_thread, nullptr, R_Inf_Thread, nullptr) != 0) {
        request_termination();
        fprintf(stderr, "[ERROR] Failed to create AI Inference Thread.\n");
        return -1;
    }
    if (pthread_create(&capture_thread, nullptr, R_Capture_Thread, capture) != 0) {
        request_termination();
        fprintf(stderr, "[ERROR] Failed to create Capture Thread.\n");
        join_or_report(&ai_inf_thread, 20, "[ERROR] Failed to exit AI Inference Thread on time.\n");
        return -1;
    }
    if (pthread_create(&img_thread, nullptr, R_Img_Thread, nullptr) != 0) {
        request_termination();
        fprintf(stderr, "[ERROR] Failed to create Image Thread.\n");
        join_or_report(&capture_thread, 20, "[ERROR] Failed to exit Capture Thread on time.\n");
        join_or_report(&ai_inf_thread, 20, "[ERROR] Failed to exit AI Inference Thread on time.\n");
        return -1;
    }
    return 0;
}

// Joins in the reverse order of creation. A failed join sets the status but does not keep the
// others from being tried.
int8_t pipeline_join_threads() {
    int8_t status = 0;
    if (join_or_report(&img_thread, 20, "[ERROR] Failed to exit Image Thread on time.\n") != 0) {
        status = -1;
    }
    if (join_or_report(&capture_thread, 20, "[ERROR] Failed to exit Capture Thread on time.\n") !=
        0) {
        status = -1;
    }
    if (join_or_report(&ai_inf_thread, 20,
                       "[ERROR] Failed to exit AI Inference Thread on time.\n") != 0) {
        status = -1;
    }
    return status;
}

// The reverse of the start order: the server goes before the service behind its events page.
void pipeline_stop_server() {
    g_ws.stop();
    detection_events_stop();
}

int8_t pipeline_close_camera() {
    if (capture == nullptr) return 0;
    int8_t status = 0;
    if (capture->close_camera() != 0) {
        fprintf(stderr, "[ERROR] Failed to close Camera.\n");
        status = -1;
    }
    // Deleted even when closing failed; clearing the pointer makes a second call return 0.
    delete capture;
    capture = nullptr;
    return status;
}
