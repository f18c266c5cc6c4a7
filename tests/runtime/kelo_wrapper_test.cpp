// KeloKpxRuntimeWrapper on model directories written by the tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "runtime/KeloKpxRuntimeWrapper.h"
#include "tests/hostboard/tvm_test_graph.h"
#include "tvm/runtime/logging.h"

namespace {

using tvmtest::GraphBuilder;
namespace fs = std::filesystem;

// Does not fit in 32 bits, so it has to travel as uint64_t, which also selects the 64-bit
// LoadModel overload.
constexpr uint64_t kAreaStart = 0x240000000;

// images (1x4x6x6) -> conv2d -> output 1x8x6x6.
fs::path ConvModel(const std::string& name, const std::string& target) {
    // Only the target string differs between the accelerator and CPU models; graph and parameters
    // are the same.
    GraphBuilder g = tvmtest::ConvGraph("none");
    return tvmtest::ModelDir(name, g.Json(target), g.Params());
}

// Loads and returns (result, error stream text).
std::pair<bool, std::string> Load(KeloKpxRuntimeWrapper& runtime, const fs::path& dir,
                                  uint64_t start = kAreaStart) {
    // The capture spans just the load. Each CaptureStderr needs its GetCapturedStderr, since
    // googletest allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    bool ok = runtime.LoadModel(dir.string(), start);
    return {ok, testing::internal::GetCapturedStderr()};
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(KeloWrapperTest, AcceleratorModelLoadsRunsAndReportsItsOutput) {
    KeloKpxRuntimeWrapper runtime;
    auto [ok, log] = Load(runtime, ConvModel("kpx", "kpx"));
    // Stops here on failure, because the calls below need a loaded model.
    ASSERT_TRUE(ok) << log;
    EXPECT_TRUE(Contains(log, "Loading json data..."));
    EXPECT_TRUE(Contains(log, "Loading runtime module..."));
    EXPECT_TRUE(Contains(log, "Loading parameters..."));
    EXPECT_FALSE(Contains(log, "try as CPU Only"));
    EXPECT_EQ(runtime.GetInputDataType(0), 0);
    std::vector<float> input(4 * 6 * 6, 0.0f);
    runtime.SetInput(0, input.data());
    runtime.Run(2);
    EXPECT_EQ(runtime.GetNumOutput(), 1);
    auto [type, data, count] = runtime.GetOutput(0);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(count, 8 * 6 * 6);
    // Zero input: every output is its channel's bias.
    std::vector<float> bias = tvmtest::RandomValues(8, 2);
    // With zero input the weights drop out. RandomValues(8, 2) has to reproduce the bias values
    // stored in the graph. Channels lie one after another, 36 values each, so 7 * 36 + 35 = 287 is
    // the last of the 288 elements.
    EXPECT_FLOAT_EQ(static_cast<float*>(data)[0], bias[0]);
    EXPECT_FLOAT_EQ(static_cast<float*>(data)[7 * 36 + 35], bias[7]);
}

// Through the 64-bit overload, a model without accelerator code still loads, after a line
// announcing the CPU attempt.
TEST(KeloWrapperTest, ModelWithoutKpxRunsOnTheCpuAfterSayingSo) {
    fs::path dir = ConvModel("cpu", "cpu");
    KeloKpxRuntimeWrapper runtime;
    auto [ok, log] = Load(runtime, dir);
    EXPECT_TRUE(ok) << log;
    EXPECT_TRUE(Contains(log, "try as CPU Only"));

    // The 32-bit overload chooses the CPU first: no line.
    KeloKpxRuntimeWrapper cpu_runtime;
    // Captured by hand because Load passes a 64-bit address and would pick the other overload.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(cpu_runtime.LoadModel(dir.string(), uint32_t{0x40000000}));
    EXPECT_FALSE(Contains(testing::internal::GetCapturedStderr(), "try as CPU Only"));
}

// ~uint64_t{0} is 2^64 - 1, the largest address there is. It is harmless to a CPU model, yet fails
// the accelerator model's load instead of wrapping to a negative number.
TEST(KeloWrapperTest, StartAddressGoesOnlyToExecutorsThatTakeIt) {
    // A CPU executor has no "set_start_address": any address loads.
    KeloKpxRuntimeWrapper cpu;
    EXPECT_TRUE(Load(cpu, ConvModel("cpu_addr", "cpu"), ~uint64_t{0}).first);
    // The accelerator's executor takes it; the argument check refuses one above 2^63 - 1.
    KeloKpxRuntimeWrapper kpx;
    auto [ok, log] = Load(kpx, ConvModel("kpx_addr", "kpx"), ~uint64_t{0});
    EXPECT_FALSE(ok);
    EXPECT_TRUE(Contains(log, "does not fit a signed 64-bit integer")) << log;
}

// Each case spoils one thing in a complete model directory, so the expected message can be tied to
// that one defect. LoadModel has to report it by returning false with text on stderr, not by
// throwing.
TEST(KeloWrapperTest, BrokenModelFilesFailTheLoadWithAMessage) {
    GraphBuilder g = tvmtest::ConvGraph("none");
    // The lambdas below capture json and params by reference, so both must outlive cases.
    std::string json = g.Json("kpx");
    std::string params = g.Params();
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> spoil;
        const char* message;
    };
    std::vector<Case> cases = {
        {"no graph", [](const fs::path& d) { fs::remove(d / "deploy.json"); }, "not valid JSON"},
        {"graph cut short",
         [&](const fs::path& d) { tvmtest::WriteFile(d / "deploy.json", json.substr(0, 100)); },
         "not valid JSON"},
        {"graph is a folder",
         [](const fs::path& d) {
             // The file has to go first: create_directory does not replace an existing file.
             fs::remove(d / "deploy.json");
             fs::create_directory(d / "deploy.json");
         },
         "not valid JSON"},
        {"no library", [](const fs::path& d) { fs::remove(d / "deploy.so"); },
         "unable to load module"},
        {"library is text",
         [](const fs::path& d) {
             // Removing the name first matters if deploy.so is a link, as writing through a link
             // would overwrite the library it points to.
             fs::remove(d / "deploy.so");
             tvmtest::WriteFile(d / "deploy.so", "not a library");
         },
         "unable to load module"},
        {"library of another kind",
         [](const fs::path& d) {
             fs::remove(d / "deploy.so");
             // A genuine shared library that can be opened but is no operator library, so this
             // reaches a later check than the text file above.
             fs::create_symlink(TVM_RUNTIME_SO, d / "deploy.so");
         },
         "not an operator library"},
        {"no parameters", [](const fs::path& d) { fs::remove(d / "deploy.params"); },
         "unable to open file "},
        {"parameters cut short",
         [&](const fs::path& d) {
             // Dropping the last 5 bytes leaves the beginning intact, so the data runs out only
             // near the end.
             tvmtest::WriteFile(d / "deploy.params", params.substr(0, params.size() - 5));
         },
         "truncated"},
        {"parameters are a folder",
         [](const fs::path& d) {
             fs::remove(d / "deploy.params");
             fs::create_directory(d / "deploy.params");
         },
         "error occured while reading the file"},
        {"parameters empty", [](const fs::path& d) { tvmtest::WriteFile(d / "deploy.params", ""); },
         "truncated"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // A fresh directory per case keeps one case's damage out of the next.
        fs::path dir = tvmtest::ModelDir("broken" + std::to_string(i), json, params);
        c.spoil(dir);
        KeloKpxRuntimeWrapper runtime;
        auto [ok, log] = Load(runtime, dir);
        EXPECT_FALSE(ok) << c.what;
        EXPECT_TRUE(Contains(log, c.message)) << c.what << ": " << log;
    }
    KeloKpxRuntimeWrapper runtime;
    // The directory itself is absent. The log still shows the fallback to the CPU, and that
    // attempt fails as well.
    auto [ok, log] = Load(runtime, tvmtest::TempDir("empty") / "no such model");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(Contains(log, "try as CPU Only")) << log;
}

// Input and output codes differ: float32 is 0 and float16 is 1 on both sides, but int64 is 3 as an
// input and 2 as an output, where 3 stands for uint8.
TEST(KeloWrapperTest, DataTypeCodesOfInputsAndOutputs) {
    // Inputs passed straight to outputs: 64-bit integer, half, scalar float.
    GraphBuilder g;
    g.Output(g.Input("ids", {{2, 3}, "int64"}));
    g.Output(g.Input("half", {{1, 2}, "float16"}));
    g.Output(g.Input("scalar", {{}, "float32"}));
    g.Output(g.Input("bytes", {{4}, "uint8"}));
    KeloKpxRuntimeWrapper runtime;
    auto [ok, log] = Load(runtime, tvmtest::ModelDir("types", g.Json("cpu"), g.Params()));
    ASSERT_TRUE(ok) << log;
    EXPECT_EQ(runtime.GetInputDataType(0), 3);
    EXPECT_EQ(std::get<0>(runtime.GetOutput(0)), 2);
    EXPECT_EQ(std::get<2>(runtime.GetOutput(0)), 6);
    EXPECT_EQ(runtime.GetInputDataType(1), 1);
    // These are the half encodings of 1.0 and -2.0.
    const unsigned short half[2] = {0x3C00, 0xC000};
    runtime.SetInput(1, half);
    // No Run is needed in between: the output is the input tensor itself, so the copied values
    // show at once.
    auto [type, data, count] = runtime.GetOutput(1);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(static_cast<unsigned short*>(data)[1], 0xC000);
    EXPECT_EQ(std::get<0>(runtime.GetOutput(2)), 0);
    // An empty shape means a scalar, which counts as one element.
    EXPECT_EQ(std::get<2>(runtime.GetOutput(2)), 1);
    EXPECT_EQ(std::get<0>(runtime.GetOutput(3)), 3);
    EXPECT_EQ(runtime.GetNumOutput(), 4);
    // A buffer of the wrong element type is refused by the executor's copy.
    float wrong[2] = {1, 2};
    // Just the pointer's type tells SetInput the element type, and the mismatch surfaces as an
    // exception.
    EXPECT_THROW(runtime.SetInput(1, wrong), tvm::runtime::Error);
}

// Counts files named input_<number>.bin. An extra suffix or prefix disqualifies a name, and the
// numbers need not be consecutive: 0 and 12 give 2.
TEST(KeloWrapperTest, GetNumInputCountsWholeNameMatches) {
    fs::path dir = tvmtest::TempDir("inputs");
    for (const char* name :
         {"input_0.bin", "input_12.bin", "input_0.bin.bak", "xinput_0.bin", "output_0.bin"}) {
        tvmtest::WriteFile(dir / name, "");
    }
    KeloKpxRuntimeWrapper runtime;
    EXPECT_EQ(runtime.GetNumInput(dir.string()), 2);
    try {
        runtime.GetNumInput((dir / "absent").string());
        // Reached only when the call above did not throw.
        ADD_FAILURE() << "no error";
    } catch (const tvm::runtime::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Can not open model dir : " + (dir / "absent").string());
    }
}

TEST(KeloWrapperTest, ProfileRunWritesTableAndCsv) {
    KeloKpxRuntimeWrapper runtime;
    ASSERT_TRUE(Load(runtime, ConvModel("profile", "kpx")).first);
    fs::path dir = tvmtest::TempDir("profile_out");
    // Filler longer than the table would survive behind the new text if the file were opened
    // without truncation.
    tvmtest::WriteFile(dir / "table.txt", std::string(10000, 'x'));  // truncated, not appended
    runtime.ProfileRun((dir / "table.txt").string(), (dir / "report.csv").string());
    std::ifstream table(dir / "table.txt"), csv(dir / "report.csv");
    // The extra parentheses keep this from being parsed as a function declaration; {} is the
    // end-of-stream iterator.
    std::string table_text((std::istreambuf_iterator<char>(table)), {});
    std::string csv_text((std::istreambuf_iterator<char>(csv)), {});
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(table_text.rfind("Name", 0), 0u);
    EXPECT_TRUE(Contains(table_text, "conv2d"));
    EXPECT_FALSE(Contains(table_text, "xxx"));
    EXPECT_EQ(table_text.back(), '\n');
    EXPECT_EQ(std::count(csv_text.begin(), csv_text.end(), '\n'), 2);
}

}  // namespace
