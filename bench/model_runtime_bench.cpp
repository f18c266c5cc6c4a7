// Time per inference of the demo model (run/lpd_cam) at 640x640 on the model runtime, beside
// PyTorch (two threads) and OpenCV's DNN module on the same network as ONNX, measured by the
// model tools' reference script in the same run, and ONNX Runtime (two threads) on that ONNX
// network through its npm package, installed into the build tree on first use (skipped with a
// line saying so when npm or the package is not available).
//
// Usage: model_runtime_bench [runs]   (default 20)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/KeloKpxRuntimeWrapper.h"

namespace {

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Times `runs` inferences after three warm-up runs, in milliseconds.
std::vector<double> TimeRuns(KeloKpxRuntimeWrapper& runtime, const std::vector<float>& input,
                             int runs) {
    std::vector<double> times;
    for (int i = -3; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        runtime.SetInput(0, input.data());
        runtime.Run(2);
        auto end = std::chrono::steady_clock::now();
        if (i >= 0) times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    return times;
}

const std::string ort_dir = ORT_DIR;  // package files and script, copied by the build
const std::string onnx_path = ort_dir + "/model.onnx";

// Runs the reference script and reads "key=value" lines; it leaves the ONNX network behind.
bool ReferenceTimes(int runs, double& pytorch_ms, double& opencv_ms) {
    std::string command = "/usr/bin/python3 " SOURCE_DIR
                          "/tools/model/bench_reference.py "
                          "--model-dir " SOURCE_DIR "/models/lpd_cam --runs " +
                          std::to_string(runs) + " --onnx " + onnx_path;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char line[256];
    pytorch_ms = opencv_ms = -1;
    while (fgets(line, sizeof line, pipe) != nullptr) {
        std::sscanf(line, "pytorch_ms=%lf", &pytorch_ms);
        std::sscanf(line, "opencv_ms=%lf", &opencv_ms);
    }
    return pclose(pipe) == 0 && pytorch_ms > 0 && opencv_ms > 0;
}

// ONNX Runtime's median on the exported network; false with the reason when it cannot run. The
// package's install script only fetches GPU extras from elsewhere, so it is not run.
bool OnnxRuntimeTime(int runs, double& ms, std::string& why) {
    const std::string install = "cd " + ort_dir +
                                " && { test -d node_modules/onnxruntime-node || npm ci "
                                "--ignore-scripts --no-audit --no-fund --loglevel=error; } >&2";
    if (std::system(install.c_str()) != 0) {
        why = "npm could not install onnxruntime-node into " + ort_dir;
        return false;
    }
    const std::string command =
        "node " + ort_dir + "/ort_reference.mjs " + onnx_path + " " + std::to_string(runs);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        why = "node could not be started";
        return false;
    }
    char line[256];
    ms = -1;
    while (fgets(line, sizeof line, pipe) != nullptr) std::sscanf(line, "onnxruntime_ms=%lf", &ms);
    if (pclose(pipe) != 0 || ms <= 0) {
        why = "the ONNX Runtime script failed";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    KeloKpxRuntimeWrapper runtime;
    if (!runtime.LoadModel(MODEL_DIR, uint64_t{0x240000000})) {
        std::fprintf(stderr, "[ERROR] Failed to load model.\n");
        return 1;
    }
    std::vector<float> input(3 * 640 * 640);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 251) / 250.0f;

    // Ours before and after the reference, so that both see the same machine load.
    std::vector<double> ours = TimeRuns(runtime, input, runs);
    double pytorch_ms = 0, opencv_ms = 0;
    bool reference = ReferenceTimes(runs, pytorch_ms, opencv_ms);
    double onnxruntime_ms = 0;
    std::string onnxruntime_missing;
    const bool onnxruntime =
        reference && OnnxRuntimeTime(runs, onnxruntime_ms, onnxruntime_missing);
    std::vector<double> after = TimeRuns(runtime, input, runs);
    ours.insert(ours.end(), after.begin(), after.end());
    double ours_ms = Median(ours);

    std::printf("model: %s, input 1x3x640x640, %d runs each\n", MODEL_DIR, runs);
    std::printf("runtime (deploy.so, oneDNN): %8.2f ms per inference (median; min %.2f)\n", ours_ms,
                *std::min_element(ours.begin(), ours.end()));
    if (!reference) {
        std::printf("reference script failed: no PyTorch / OpenCV DNN figures\n");
        return 1;
    }
    double best = std::min(pytorch_ms, opencv_ms);
    std::printf("PyTorch (2 threads):         %8.2f ms   ratio runtime/PyTorch  %.2f\n", pytorch_ms,
                ours_ms / pytorch_ms);
    std::printf("OpenCV DNN (ONNX):           %8.2f ms   ratio runtime/OpenCV   %.2f\n", opencv_ms,
                ours_ms / opencv_ms);
    std::printf("ratio runtime/faster reference: %.2f (goal < 1.0)\n", ours_ms / best);
    if (onnxruntime) {
        std::printf("ONNX Runtime (2 threads):    %8.2f ms\n", onnxruntime_ms);
        std::printf("ratio runtime/onnxruntime: %.2f (goal <= 0.9)\n", ours_ms / onnxruntime_ms);
    } else {
        std::printf("ONNX Runtime: skipped (%s)\n", onnxruntime_missing.c_str());
    }
    return 0;
}
