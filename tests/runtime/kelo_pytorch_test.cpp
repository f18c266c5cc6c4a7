// The runtime against PyTorch: random networks of every operator exported by the model tools
// (a ctest fixture), run through the wrapper, every output compared; the int8 form against the
// model tools' emulation of the runtime's int8 convolutions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "runtime/KeloKpxRuntimeWrapper.h"
#include "tests/hostboard/tvm_test_graph.h"

namespace {

namespace fs = std::filesystem;

// Decodes an IEEE half: sign bit, 5 exponent bits, 10 mantissa bits. Normal values regain the
// implicit leading 1 as 1024, so 0x3C00 has exponent 15 and gives 1024 * 2^-10 = 1. Exponent 0
// marks subnormals, which are mantissa * 2^-24.
float HalfToFloat(unsigned short h) {
    int exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
    float value = exponent == 0 ? std::ldexp(float(mantissa), -24)
                                : std::ldexp(float(mantissa + 1024), exponent - 25);
    return (h & 0x8000) ? -value : value;
}

class PytorchTest : public testing::TestWithParam<const char*> {};

TEST_P(PytorchTest, EveryOutputMatches) {
    fs::path exported = fs::path(TEST_MODELS_DIR) / GetParam();
    ASSERT_TRUE(fs::exists(exported / "deploy.json")) << "fixture did not run";
    fs::path dir = tvmtest::TempDir(GetParam());
    for (const char* file : {"deploy.json", "deploy.params"})
        fs::copy_file(exported / file, dir / file);
    fs::create_symlink(tvmtest::DeploySo(), dir / "deploy.so");

    const bool int8 = std::string(GetParam()) == "int8_kpx";

    KeloKpxRuntimeWrapper runtime;
    ASSERT_TRUE(runtime.LoadModel(dir.string(), uint64_t{0x240000000}));
    ASSERT_EQ(runtime.GetInputDataType(0), 0);
    std::vector<float> input = tvmtest::ReadFloats(exported / "input.bin");
    ASSERT_EQ(input.size(), 3u * 640 * 640);
    runtime.SetInput(0, input.data());
    runtime.Run(2);
    ASSERT_EQ(runtime.GetNumOutput(), 6);
    for (int k = 0; k < 6; ++k) {
        std::vector<float> want =
            tvmtest::ReadFloats(exported / ("output_" + std::to_string(k) + ".bin"));
        auto [type, data, count] = runtime.GetOutput(k);
        ASSERT_EQ(count, static_cast<int64_t>(want.size())) << "output " << k;
        ASSERT_TRUE(type == 0 || type == 1);
        auto [lo, hi] = std::minmax_element(want.begin(), want.end());
        float range = *hi - *lo;
        double worst = 0;
        double total = 0;
        for (int64_t i = 0; i < count; ++i) {
            float got = type == 0 ? static_cast<float*>(data)[i]
                                  : HalfToFloat(static_cast<unsigned short*>(data)[i]);
            double error = std::fabs(got - want[i]);
            // Half outputs may round the other way where the two float results straddle a
            // rounding boundary: one half-precision step is allowed there.
            if (type == 1) error = std::max(0.0, error - std::ldexp(std::fabs(want[i]), -10));
            worst = std::max(worst, error);
            total += error;
        }
        if (!int8) {
            EXPECT_LT(worst, 1e-4 * range) << "output " << k << " range " << range;
            continue;
        }
        // An int8 input that lies on a rounding boundary may round the other way in one of the
        // two computations (their float inputs differ in the last bits): one step of the input
        // moves a few outputs (up to 2 % of them on arm64, where oneDNN sums in another order).
        // None is off by much, and the mean error stays far below a systematic fault's.
        EXPECT_LT(worst, 5e-3 * range) << "output " << k << " range " << range;
        EXPECT_LT(total / count, 2e-5 * range) << "output " << k << " range " << range;
    }
}

INSTANTIATE_TEST_SUITE_P(Exported, PytorchTest,
                         testing::Values("float32_kpx", "float16_cpu", "int8_kpx"));

}  // namespace
