// The stride-1 max pooling on the channel blocked layouts against a window-by-window maximum:
// windows clipped by asymmetric padding, a window as large as the image, both block widths,
// more planes than threads. All values are negative, so padding that took part would win.
#include "models/kernels/block_max_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using kernels::BlockMaxPool;

struct Case {
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores
    // and must differ between cases.
    const char* what;
    int64_t planes, block, height, width;
    int64_t size[2], padding[4];  // padding: top, left, bottom, right
    int threads;
};

// Each padding is smaller than its window side, so every window covers at least one pixel. The
// window of the whole image gives 5 + 4 + 4 - 5 + 1 = 9 rows and 4 + 3 + 3 - 4 + 1 = 7 columns,
// and its first window sees pixel (0, 0) alone. The last case has fewer planes than threads.
const Case kCases[] = {
    {"spatial_pyramid_5x5", 10, 8, 20, 20, {5, 5}, {2, 2, 2, 2}, 2},
    {"asymmetric_padding", 3, 8, 7, 9, {3, 4}, {0, 3, 2, 1}, 2},
    {"no_padding", 2, 16, 6, 5, {2, 3}, {0, 0, 0, 0}, 1},
    {"window_of_the_whole_image", 4, 16, 5, 4, {5, 4}, {4, 3, 4, 3}, 3},
    {"one_by_one", 5, 8, 3, 3, {1, 1}, {0, 0, 0, 0}, 3},
    {"one_pixel", 1, 16, 1, 1, {5, 5}, {2, 2, 2, 2}, 2},
};

std::string CaseName(const testing::TestParamInfo<Case>& param) { return param.param.what; }

class BlockMaxPoolTest : public testing::TestWithParam<Case> {};

TEST_P(BlockMaxPoolTest, TakesTheMaximumOfEachWindow) {
    const Case& c = GetParam();
    BlockMaxPool pool(c.planes, c.block, c.height, c.width, c.size, c.padding, c.threads);
    const int64_t oh = c.height + c.padding[0] + c.padding[2] - c.size[0] + 1;
    const int64_t ow = c.width + c.padding[1] + c.padding[3] - c.size[1] + 1;
    // Fatal on a mismatch, because the output buffer and the indices below are sized from oh and
    // ow.
    ASSERT_EQ(pool.out_height(), oh);
    ASSERT_EQ(pool.out_width(), ow);

    std::mt19937 generator(11);
    std::uniform_real_distribution<float> distribution(-3.0f, -1.0f);
    std::vector<float> input(c.planes * c.height * c.width * c.block);
    for (float& v : input) v = distribution(generator);
    // NAN compares unequal to everything, so an element that Run leaves unwritten counts as wrong.
    std::vector<float> output(c.planes * oh * ow * c.block, NAN);
    std::vector<char> scratch(pool.scratch_bytes());
    pool.Run(input.data(), output.data(), scratch.data());

    int wrong = 0;
    for (int64_t p = 0; p < c.planes; ++p)
        for (int64_t y = 0; y < oh; ++y)
            for (int64_t x = 0; x < ow; ++x)
                for (int64_t lane = 0; lane < c.block; ++lane) {
                    float want = -INFINITY;
                    for (int64_t i = 0; i < c.size[0]; ++i)
                        for (int64_t j = 0; j < c.size[1]; ++j) {
                            // The window's top left corner lies up to the padding outside the
                            // image: with a top padding of 2, output row 0 starts at input row -2.
                            const int64_t r = y + i - c.padding[0], q = x + j - c.padding[1];
                            if (r >= 0 && r < c.height && q >= 0 && q < c.width) {
                                // The lanes of one pixel lie next to each other, then come
                                // columns, rows and planes.
                                want = std::max(
                                    want,
                                    input[((p * c.height + r) * c.width + q) * c.block + lane]);
                            }
                        }
                    const float got = output[((p * oh + y) * ow + x) * c.block + lane];
                    // Exact comparison holds because a maximum is one of the inputs, unrounded.
                    // Every mismatch is counted, but only the first five are printed.
                    if (got != want && ++wrong <= 5) {
                        ADD_FAILURE() << "plane " << p << " (" << y << ", " << x << ") lane "
                                      << lane << ": " << got << ", want " << want;
                    }
                }
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Windows, BlockMaxPoolTest, testing::ValuesIn(kCases), CaseName);

}  // namespace
