// Collection of network outputs into the raw buffers, chosen by element count.
#include "postproc/collect_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "postproc/output_buffers.h"

namespace {

// These tests feed tensors to collect_output and then look into the global raw buffers it fills,
// which are shared by all the tests here. OUTPUTS pairs each buffer with its element count, the
// sole thing in a call that says where the data belongs. The fixture zeroes the buffers before
// each test, so a nonzero value found later was written by that test. The return value and the
// captured console text tell stored, ignored and rejected outputs apart.
struct Output {
    float* buffer;
    int64_t count;
};

// Tests refer to entries by index, 0 for output_class20 and 2 for output_class40, so reordering
// the table means changing them too.
const Output OUTPUTS[] = {
    {output_class20, CELLS20},  {output_dfl80, DFL80_SIZE}, {output_class40, CELLS40},
    {output_dfl40, DFL40_SIZE}, {output_class80, CELLS80},  {output_dfl20, DFL20_SIZE},
};

// Tensor data whose every element tells which output and which element it is.
std::vector<float> tensor(int64_t count, float tag) {
    // With tag 2, element 1234 becomes 2.234. The fractions repeat every 1000 elements but stay
    // below 1, so tensors with different whole tags share no value range.
    std::vector<float> data(count);
    for (int64_t i = 0; i < count; ++i) data[i] = tag + static_cast<float>(i % 1000) / 1000;
    return data;
}

void clear_buffers() {
    for (const Output& o : OUTPUTS) std::fill(o.buffer, o.buffer + o.count, 0.0f);
}

// Compares data.size() elements, so data must not be longer than the buffer.
bool holds(const Output& o, const std::vector<float>& data) {
    return std::equal(data.begin(), data.end(), o.buffer);
}

class CollectOutput : public ::testing::Test {
  protected:
    void SetUp() override { clear_buffers(); }
};

TEST_F(CollectOutput, ChoosesTheBufferByCountInAnyOrder) {
    for (bool reversed : {false, true}) {
        // SetUp runs once per test, so without this the reversed pass could succeed on values left
        // by the first.
        clear_buffers();
        std::vector<std::vector<float>> data;
        for (int i = 0; i < 6; ++i) data.push_back(tensor(OUTPUTS[i].count, i + 1.0f));
        for (int n = 0; n < 6; ++n) {
            const int i = reversed ? 5 - n : n;
            ASSERT_EQ(collect_output(0, data[i].data(), OUTPUTS[i].count), 0);
        }
        for (int i = 0; i < 6; ++i) EXPECT_TRUE(holds(OUTPUTS[i], data[i])) << i;
    }
}

TEST_F(CollectOutput, ConvertsHalfPrecisionAndMixesWithSingle) {
    const std::vector<uint16_t> halves(CELLS40, 0xC000);  // -2.0
    const std::vector<float> singles = tensor(CELLS20, 3.0f);
    ASSERT_EQ(collect_output(1, halves.data(), CELLS40), 0);
    ASSERT_EQ(collect_output(0, singles.data(), CELLS20), 0);
    EXPECT_TRUE(holds(OUTPUTS[2], std::vector<float>(CELLS40, -2.0f)));
    EXPECT_TRUE(holds(OUTPUTS[0], singles));
}

TEST_F(CollectOutput, WarnsAboutAnUnknownSizeAndChangesNothing) {
    // 8400 is the cell count of all three scales together (6400 + 1600 + 400), which matches no
    // single buffer.
    const std::vector<float> data = tensor(8400, 5.0f);
    testing::internal::CaptureStdout();
    EXPECT_EQ(collect_output(0, data.data(), 8400), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[WARNING] Unknown output size: 8400\n");
    for (const Output& o : OUTPUTS) {
        EXPECT_TRUE(std::all_of(o.buffer, o.buffer + o.count, [](float v) { return v == 0; }));
    }
}

TEST_F(CollectOutput, RejectsIntegerOutputsOfAKnownSizeOnly) {
    const std::vector<int64_t> integers(CELLS80, 7);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(collect_output(2, integers.data(), CELLS80), -1);
    EXPECT_EQ(collect_output(3, integers.data(), CELLS80), -1);
    // The same integer type code gives 0 here because the size is looked up before the type: an
    // unknown count is only warned about.
    EXPECT_EQ(collect_output(2, integers.data(), 7), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[ERROR] Output data type : not floating point.\n"
              "[ERROR] Output data type : not floating point.\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[WARNING] Unknown output size: 7\n");
    EXPECT_TRUE(
        std::all_of(output_class80, output_class80 + CELLS80, [](float v) { return v == 0; }));
}

TEST_F(CollectOutput, LaterOutputOfTheSameSizeWins) {
    const std::vector<float> first = tensor(CELLS20, 1.0f);
    const std::vector<float> second = tensor(CELLS20, 2.0f);
    ASSERT_EQ(collect_output(0, first.data(), CELLS20), 0);
    ASSERT_EQ(collect_output(0, second.data(), CELLS20), 0);
    EXPECT_TRUE(holds(OUTPUTS[0], second));
}

}  // namespace
