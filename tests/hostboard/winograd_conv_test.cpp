// The Winograd 3x3 convolution against a direct one in double, on the channel blocked and the
// channels-last layouts it reads and writes, at each vector width the processor runs: partial
// tiles at odd sizes, the one-vector panel beside the two-vector ones, input and output in
// different blocks, several groups and threads, a batch, and activations far into the
// exponential's range.
#include "models/kernels/winograd_conv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <tuple>

namespace {

using kernels::ConvActivation;
using kernels::WinogradConv;

struct Case {
    const char* what;
    int64_t batch, in, out, height, width;
    int64_t in_block, out_block;  // 0: channels-last, one block of all the channels
    ConvActivation activation;
    float magnitude;  // inputs in +-magnitude
    int threads;
};

// A case's block: channels-last is one block of all the channels.
int64_t BlockOf(int64_t block, int64_t channels) { return block == 0 ? channels : block; }

std::vector<float> Random(size_t count, uint32_t seed, float magnitude) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(-magnitude, magnitude);
    std::vector<float> values(count);
    for (float& v : values) v = distribution(generator);
    return values;
}

// Dense NCHW to the blocked layout (channel c of pixel p at [c / block][p][c % block]); a block
// of all the channels is channels-last.
std::vector<float> ToBlocked(const std::vector<float>& dense, int64_t batch, int64_t channels,
                             int64_t pixels, int64_t block) {
    std::vector<float> blocked(dense.size());
    for (int64_t n = 0; n < batch; ++n)
        for (int64_t c = 0; c < channels; ++c)
            for (int64_t p = 0; p < pixels; ++p)
                blocked[((n * channels + c / block * block) * pixels + p * block) + c % block] =
                    dense[(n * channels + c) * pixels + p];
    return blocked;
}

std::vector<double> Reference(const Case& k, const std::vector<float>& x,
                              const std::vector<float>& w, const std::vector<float>& b) {
    std::vector<double> y(k.batch * k.out * k.height * k.width);
    for (int64_t n = 0; n < k.batch; ++n)
        for (int64_t o = 0; o < k.out; ++o)
            for (int64_t r = 0; r < k.height; ++r)
                for (int64_t q = 0; q < k.width; ++q) {
                    double sum = b[o];
                    for (int64_t c = 0; c < k.in; ++c)
                        for (int64_t i = 0; i < 3; ++i)
                            for (int64_t j = 0; j < 3; ++j) {
                                const int64_t yy = r + i - 1, xx = q + j - 1;
                                if (yy < 0 || yy >= k.height || xx < 0 || xx >= k.width) continue;
                                sum += double(x[((n * k.in + c) * k.height + yy) * k.width + xx]) *
                                       w[((o * k.in + c) * 3 + i) * 3 + j];
                            }
                    if (k.activation == ConvActivation::kRelu) sum = std::max(sum, 0.0);
                    if (k.activation == ConvActivation::kSilu) sum = sum / (1.0 + std::exp(-sum));
                    y[((n * k.out + o) * k.height + r) * k.width + q] = sum;
                }
    return y;
}

class WinogradConvTest : public testing::TestWithParam<std::tuple<Case, int>> {};

TEST_P(WinogradConvTest, MatchesDirectConvolution) {
    if (!WinogradConv::Available()) GTEST_SKIP() << "the processor lacks AVX2 or FMA";
    const auto& [k, lanes] = GetParam();
    const int64_t in_block = BlockOf(k.in_block, k.in), out_block = BlockOf(k.out_block, k.out);
    if (WinogradConv::Lanes(in_block, out_block) < lanes)
        GTEST_SKIP() << "the processor lacks " << lanes << "-float vectors";
    const int64_t pixels = k.height * k.width;
    const std::vector<float> x = Random(k.batch * k.in * pixels, 1, k.magnitude);
    const std::vector<float> w = Random(k.out * k.in * 9, 2, 1.0f / std::sqrt(float(k.in)));
    const std::vector<float> b = Random(k.out, 3, 1.0f);

    WinogradConv conv(k.batch, k.in, k.out, k.height, k.width, in_block, out_block, lanes,
                      k.activation, k.threads);
    conv.Pack(w.data());
    const std::vector<float> input = ToBlocked(x, k.batch, k.in, pixels, in_block);
    std::vector<float> output(k.batch * k.out * pixels, NAN);
    std::vector<char> scratch(conv.scratch_bytes());
    conv.Run(input.data(), b.data(), output.data(), scratch.data());

    const std::vector<double> want = Reference(k, x, w, b);
    std::vector<float> dense_want(want.begin(), want.end());
    const std::vector<float> blocked_want =
        ToBlocked(dense_want, k.batch, k.out, pixels, out_block);
    for (size_t i = 0; i < output.size(); ++i) {
        // Float sums of up to 9 x 160 products of inputs up to the magnitude.
        const float tolerance = 1e-5f * (k.magnitude + std::fabs(blocked_want[i]));
        ASSERT_NEAR(output[i], blocked_want[i], tolerance) << "element " << i;
    }
}

const Case kCases[] = {
    Case{"one_pixel", 1, 8, 16, 1, 1, 8, 8, ConvActivation::kNone, 1.0f, 1},
    Case{"odd_sizes_partial_tiles", 1, 16, 24, 7, 9, 8, 8, ConvActivation::kRelu, 1.0f, 2},
    Case{"blocks_of_16", 1, 32, 48, 6, 5, 16, 16, ConvActivation::kSilu, 1.0f, 2},
    Case{"many_groups_and_threads", 1, 32, 48, 64, 61, 8, 8, ConvActivation::kSilu, 1.0f, 3},
    Case{"deep", 1, 160, 16, 4, 6, 16, 16, ConvActivation::kNone, 1.0f, 2},
    Case{"batch", 2, 8, 8, 5, 4, 8, 8, ConvActivation::kRelu, 1.0f, 2},
    Case{"silu_beyond_the_exponent_range", 1, 16, 16, 9, 9, 16, 16, ConvActivation::kSilu, 200.0f,
         1},
    Case{"channels_last", 1, 48, 80, 7, 9, 0, 0, ConvActivation::kRelu, 1.0f, 2},
    Case{"channels_last_groups_batch", 2, 32, 16, 30, 27, 0, 0, ConvActivation::kSilu, 1.0f, 3},
    Case{"blocked_in_channels_last_out", 1, 32, 48, 5, 6, 16, 0, ConvActivation::kNone, 1.0f, 1}};

// Each case at 8 lanes, and at 16 where its blocks are multiples of 16.
std::vector<std::tuple<Case, int>> Runs() {
    std::vector<std::tuple<Case, int>> runs;
    for (const Case& k : kCases) {
        runs.emplace_back(k, 8);
        if (BlockOf(k.in_block, k.in) % 16 == 0 && BlockOf(k.out_block, k.out) % 16 == 0)
            runs.emplace_back(k, 16);
    }
    return runs;
}

INSTANTIATE_TEST_SUITE_P(Shapes, WinogradConvTest, testing::ValuesIn(Runs()),
                         [](const testing::TestParamInfo<std::tuple<Case, int>>& p) {
                             return std::string(std::get<0>(p.param).what) + "_lanes" +
                                    std::to_string(std::get<1>(p.param));
                         });

}  // namespace
