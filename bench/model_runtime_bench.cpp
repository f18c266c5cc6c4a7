// Time per inference of the demo model (run/lpd_cam) at 640x640 on the model runtime, beside
// PyTorch (two threads) and OpenCV's DNN module on the same network as ONNX, measured by the
// model tools' reference script in the same run, and ONNX Runtime (two threads) on that ONNX
// network through its npm package, installed into the build tree on first use (skipped with a
// line saying so when npm or the package is not available). It also counts the threads started
// during the timed runs: none while every layer keeps the kernels' OpenMP team.
//
// With --layers it profiles both instead, layer by layer (the runtime's debug executor, ONNX
// Runtime's profiler), and prints the ten layers where the runtime loses most against ONNX Runtime.
// With --int8 DIR it times the int8 form of the model (quantize.py's deploy.json in DIR, with
// DIR's deploy.params or else the float32 model's, run with this build's deploy.so) in turns with
// the float32 model instead. With --direct it times the model in turns with the same model loaded
// with KPX_CONV_ALGORITHM=direct (oneDNN's direct convolutions instead of the Winograd ones).
//
// Usage: model_runtime_bench [--layers | --int8 DIR | --direct] [runs]   (default 20)
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/layer_profile.h"
#include "runtime/KeloKpxRuntimeWrapper.h"

namespace {

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The ids of this process's threads.
std::set<int> ProcessThreads() {
    std::set<int> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(std::atoi(entry.path().filename().c_str()));
    return ids;
}

// Times `runs` inferences after three warm-up runs, in milliseconds. With `started`, adds the
// threads that appeared during the timed runs, looked for after each run (the kernels' workers
// that a smaller team ended and a larger one started again; one that started and ended within a
// run is not seen).
std::vector<double> TimeRuns(KeloKpxRuntimeWrapper& runtime, const std::vector<float>& input,
                             int runs, int* started = nullptr) {
    std::vector<double> times;
    std::set<int> threads;
    for (int i = -3; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        runtime.SetInput(0, input.data());
        runtime.Run(2);
        auto end = std::chrono::steady_clock::now();
        if (i >= 0) times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        if (started == nullptr || i < -1) continue;
        for (const int id : ProcessThreads()) {
            if (threads.insert(id).second && i >= 0) ++*started;
        }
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

// ONNX Runtime's median on the exported network (and with a profile prefix the path of its
// profiler's trace); false with the reason when it cannot run. The package's install script only
// fetches GPU extras from elsewhere, so it is not run.
bool OnnxRuntimeTime(int runs, double& ms, std::string& why, const std::string& profile_prefix = "",
                     std::string* trace_path = nullptr) {
    const std::string install = "cd " + ort_dir +
                                " && { test -d node_modules/onnxruntime-node || npm ci "
                                "--ignore-scripts --no-audit --no-fund --loglevel=error; } >&2";
    if (std::system(install.c_str()) != 0) {
        why = "npm could not install onnxruntime-node into " + ort_dir;
        return false;
    }
    const std::string command = "node " + ort_dir + "/ort_reference.mjs " + onnx_path + " " +
                                std::to_string(runs) + " " + profile_prefix;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        why = "node could not be started";
        return false;
    }
    char line[4096];
    ms = -1;
    while (fgets(line, sizeof line, pipe) != nullptr) {
        std::sscanf(line, "onnxruntime_ms=%lf", &ms);
        const char* key = "onnxruntime_profile=";
        if (trace_path != nullptr && std::strncmp(line, key, std::strlen(key)) == 0)
            *trace_path =
                std::string(line + std::strlen(key), std::strcspn(line, "\n") - std::strlen(key));
    }
    if (pclose(pipe) != 0 || ms <= 0 || (trace_path != nullptr && trace_path->empty())) {
        why = "the ONNX Runtime script failed";
        return false;
    }
    return true;
}

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Both engines profiled layer by layer: the ten layers where the runtime loses most.
int CompareLayers(KeloKpxRuntimeWrapper& runtime, const std::vector<float>& input, int runs) {
    LayerTable table;
    std::string why;
    if (!ReadGraphLayers(ReadText(std::string(MODEL_DIR) + "/deploy.json"), table, why)) {
        std::fprintf(stderr, "model_runtime_bench: %s\n", why.c_str());
        return 1;
    }
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("model_runtime_bench_layers_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    runtime.SetInput(0, input.data());
    for (int i = 0; i < 3; ++i) runtime.Run(2);
    std::vector<std::string> csvs;
    for (int i = 0; i < runs; ++i) {
        runtime.ProfileRun((dir / "table.txt").string(), (dir / "report.csv").string(), 2);
        csvs.push_back(ReadText(dir / "report.csv"));
    }
    // The reference script exports the ONNX network that ONNX Runtime then profiles.
    double pytorch_ms = 0, opencv_ms = 0, onnxruntime_ms = 0;
    std::string trace_path;
    bool ok = AddRuntimeProfiles(table, csvs, why);
    if (ok && !ReferenceTimes(1, pytorch_ms, opencv_ms)) {
        why = "the reference script failed";
        ok = false;
    }
    ok = ok &&
         OnnxRuntimeTime(runs, onnxruntime_ms, why, (dir / "onnxruntime").string(), &trace_path) &&
         AddReferenceTrace(table, ReadText(trace_path), why);
    std::filesystem::remove_all(dir);
    if (!ok) {
        std::fprintf(stderr, "model_runtime_bench: %s\n", why.c_str());
        return 1;
    }
    double ours = 0, reference = table.reference_other_us;
    for (const LayerTime& layer : table.layers) {
        ours += layer.ours_us;
        reference += layer.reference_us;
    }
    std::printf("model: %s, per layer, mean of %d profiled runs each (microseconds)\n", MODEL_DIR,
                runs);
    std::printf("the ten layers where the runtime loses most against ONNX Runtime:\n");
    std::printf("  %-12s %-12s %10s %14s %10s  %s\n", "layer", "operator", "runtime", "onnxruntime",
                "loss", "shapes");
    const std::vector<LayerTime> sorted = LayersByLoss(table);
    for (size_t i = 0; i < sorted.size() && i < 10; ++i) {
        const LayerTime& l = sorted[i];
        std::printf("  %-12s %-12s %10.1f %14.1f %+10.1f  %s\n", l.name.c_str(), l.op.c_str(),
                    l.ours_us, l.reference_us, l.ours_us - l.reference_us, l.shapes.c_str());
    }
    std::printf(
        "all layers: runtime %.1f, ONNX Runtime %.1f (of which %.1f in kernels of no "
        "layer: its layout reorders)\n",
        ours, reference, table.reference_other_us);
    return 0;
}

// Five rounds of `runs` inferences of `a` and of `b` in turns, so that both see the same machine
// load; prints both medians and the ratio of a's to b's.
void CompareInTurns(KeloKpxRuntimeWrapper& a, const std::string& a_name, KeloKpxRuntimeWrapper& b,
                    const std::string& b_name, const std::vector<float>& input, int runs,
                    const char* ratio_name) {
    std::vector<double> a_ms, b_ms;
    for (int round = 0; round < 5; ++round) {
        for (double ms : TimeRuns(b, input, runs)) b_ms.push_back(ms);
        for (double ms : TimeRuns(a, input, runs)) a_ms.push_back(ms);
    }
    std::printf("model: %s, input 1x3x640x640, 5 rounds of %d runs each, in turns\n", MODEL_DIR,
                runs);
    for (const auto& [name, ms] : {std::pair{&b_name, &b_ms}, std::pair{&a_name, &a_ms}}) {
        std::printf("%s: %8.2f ms per inference (median; min %.2f)\n", name->c_str(), Median(*ms),
                    *std::min_element(ms->begin(), ms->end()));
    }
    std::printf("ratio %s: %.2f\n", ratio_name, Median(a_ms) / Median(b_ms));
}

// The int8 form against the float32 model, five rounds of `runs` inferences each in turns.
int CompareInt8(KeloKpxRuntimeWrapper& runtime, const std::vector<float>& input, int runs,
                const std::filesystem::path& given) {
    namespace fs = std::filesystem;
    const fs::path dir =
        fs::temp_directory_path() / ("model_runtime_bench_int8_" + std::to_string(getpid()));
    std::error_code error;
    fs::create_directories(dir, error);
    if (!error) fs::copy_file(given / "deploy.json", dir / "deploy.json", error);
    // The shipped int8 graph has no parameters of its own: they are the float32 model's.
    const fs::path params =
        fs::exists(given / "deploy.params") ? given : fs::path(MODEL_DIR);
    if (!error) fs::copy_file(params / "deploy.params", dir / "deploy.params", error);
    if (!error) fs::create_symlink(fs::path(MODEL_DIR) / "deploy.so", dir / "deploy.so", error);
    KeloKpxRuntimeWrapper int8;
    const bool loaded = !error && int8.LoadModel(dir.string(), uint32_t{0});
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    if (!loaded) {
        std::fprintf(stderr, "model_runtime_bench: cannot load the int8 form in %s%s\n",
                     given.c_str(), error ? (": " + error.message()).c_str() : "");
        return 1;
    }
    CompareInTurns(int8, "int8 (" + given.string() + ")", runtime, "float32", input, runs,
                   "int8/float32");
    return 0;
}

// The model against the same model loaded with oneDNN's direct convolutions, in turns.
int CompareDirect(KeloKpxRuntimeWrapper& runtime, const std::vector<float>& input, int runs) {
    KeloKpxRuntimeWrapper direct;
    setenv("KPX_CONV_ALGORITHM", "direct", 1);
    const bool loaded = direct.LoadModel(MODEL_DIR, uint32_t{0});
    unsetenv("KPX_CONV_ALGORITHM");
    if (!loaded) {
        std::fprintf(stderr, "model_runtime_bench: cannot load the model a second time\n");
        return 1;
    }
    CompareInTurns(runtime, "runtime", direct, "direct convolutions", input, runs,
                   "runtime/direct");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool layers = argc > 1 && std::strcmp(argv[1], "--layers") == 0;
    const bool int8 = argc > 1 && std::strcmp(argv[1], "--int8") == 0;
    const bool direct = argc > 1 && std::strcmp(argv[1], "--direct") == 0;
    const int first = layers || direct ? 2 : int8 ? 3 : 1;
    int runs = 20;
    const bool runs_given = argc > first;
    const char* runs_text = runs_given ? argv[first] : "";
    const auto parsed = std::from_chars(runs_text, runs_text + std::strlen(runs_text), runs);
    if ((int8 && argc < 3) || argc > first + 1 ||
        (runs_given && (parsed.ec != std::errc() || *parsed.ptr != '\0' || runs < 1))) {
        std::fprintf(stderr,
                     "usage: model_runtime_bench [--layers | --int8 DIR | --direct] [runs]\n");
        return 2;
    }
    KeloKpxRuntimeWrapper runtime;
    if (!runtime.LoadModel(MODEL_DIR, uint64_t{0x240000000})) {
        std::fprintf(stderr, "[ERROR] Failed to load model.\n");
        return 1;
    }
    std::vector<float> input(3 * 640 * 640);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 251) / 250.0f;
    if (layers) return CompareLayers(runtime, input, runs);
    if (int8) return CompareInt8(runtime, input, runs, argv[2]);
    if (direct) return CompareDirect(runtime, input, runs);

    // Ours before and after the reference, so that both see the same machine load.
    int started = 0;
    std::vector<double> ours = TimeRuns(runtime, input, runs, &started);
    double pytorch_ms = 0, opencv_ms = 0;
    bool reference = ReferenceTimes(runs, pytorch_ms, opencv_ms);
    double onnxruntime_ms = 0;
    std::string onnxruntime_missing;
    const bool onnxruntime =
        reference && OnnxRuntimeTime(runs, onnxruntime_ms, onnxruntime_missing);
    std::vector<double> after = TimeRuns(runtime, input, runs, &started);
    ours.insert(ours.end(), after.begin(), after.end());
    double ours_ms = Median(ours);

    std::printf("model: %s, input 1x3x640x640, %d runs each\n", MODEL_DIR, runs);
    std::printf("runtime (deploy.so, oneDNN): %8.2f ms per inference (median; min %.2f)\n", ours_ms,
                *std::min_element(ours.begin(), ours.end()));
    std::printf("threads started during the timed runs: %d (0 while every layer keeps the "
                "kernels' team)\n",
                started);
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
