// Detection decoding: candidates, suppression, the log lines and the published list.
#include "postproc/post_proc.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "postproc/detections.h"
#include "postproc/output_buffers.h"

namespace {

// The fixture feeds a hand-built output buffer to R_Post_Proc and checks its two results: log
// lines captured through a temporary spdlog logger, and the global list det, guarded by mtx. Tests
// call set_anchor first, then run(), then published(). TearDown puts the previous default logger
// back because the temporary one writes into log_, which is destroyed with the fixture.
class PostProc : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = spdlog::default_logger();
        auto logger = std::make_shared<spdlog::logger>(
            "test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
        // With the bare message as pattern, no time or level prefix gets into the lines that tests
        // compare whole.
        logger->set_pattern("%v");
        spdlog::set_default_logger(logger);
        std::lock_guard<std::mutex> lock(mtx);
        // Three stale entries with a high probability make a list that was appended to, or left
        // alone, show up as a wrong size.
        det.assign(3, detection{{1, 2, 3, 4}, 0, 0.9f});  // the previous frame's list
    }
    void TearDown() override { spdlog::set_default_logger(previous_); }

    // The buffer is planar, one block of NUM_ANCHORS floats per quantity, so the probability of
    // anchor 7 sits at 4 * NUM_ANCHORS + 7. Anchors left unset keep probability 0.
    void set_anchor(int n, Box b, float prob) {
        buf_[n] = b.x;
        buf_[NUM_ANCHORS + n] = b.y;
        buf_[2 * NUM_ANCHORS + n] = b.w;
        buf_[3 * NUM_ANCHORS + n] = b.h;
        buf_[4 * NUM_ANCHORS + n] = prob;
    }

    // Returns everything logged since log_ was last emptied, so a second call in one test also
    // sees the lines of the first.
    std::vector<std::string> run() {
        R_Post_Proc(buf_.data());
        std::vector<std::string> lines;
        std::istringstream in(log_.str());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    static std::vector<detection> published() {
        std::lock_guard<std::mutex> lock(mtx);
        return det;
    }

    static std::vector<std::string> block(int number, const std::string& box,
                                          const std::string& p) {
        return {" Bounding Box Number : " + std::to_string(number),
                " Bounding Box        : (X, Y, W, H) = (" + box + ")",
                " Detected Class      : License plate (Class 0)",
                " Probability         : " + p + " %"};
    }

    std::vector<float> buf_ = std::vector<float>(KPXAI_OUTPUT_BUF_SIZE, 0.0f);
    std::ostringstream log_;
    std::shared_ptr<spdlog::logger> previous_;
};

// The threshold is exclusive: exactly 0.5 is dropped. NaN is dropped too, as ordered comparisons
// with it are false.
TEST_F(PostProc, NothingAboveTheThreshold) {
    set_anchor(0, {10, 10, 10, 10}, 0.5f);
    set_anchor(1, {50, 10, 10, 10}, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(run(), std::vector<std::string>{" Bounding Box Count  : 0"});
    EXPECT_TRUE(published().empty());
}

// Log lines cut coordinates toward zero (320.9 to 320, -0.7 to 0), while the published entry keeps
// the unrounded floats.
TEST_F(PostProc, JustAboveTheThresholdIsADetection) {
    set_anchor(7, {320.9f, -0.7f, 15.99f, 8}, 0.5000001f);
    std::vector<std::string> expected = block(1, "320, 0, 15, 8", "50");
    expected.push_back(" Bounding Box Count  : 1");
    EXPECT_EQ(run(), expected);
    const std::vector<detection> d = published();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].bbox.x, 320.9f);
    EXPECT_EQ(d[0].c, 0);
    EXPECT_EQ(d[0].prob, 0.5000001f);
}

// Anchors 10 and 11 overlap by 38 x 40 = 1520 of a union of 1680, about 0.9, so the weaker one is
// suppressed. It stays in the list with probability 0, which is why the log numbers jump from 1 to
// 3 and the count is 3 while the list holds 4.
TEST_F(PostProc, SuppressedEntriesKeepTheirPlaces) {
    set_anchor(10, {100, 100, 40, 40}, 0.9f);
    set_anchor(11, {102, 100, 40, 40}, 0.7f);  // duplicate of anchor 10
    set_anchor(6500, {400, 300, 60, 20}, 0.8765f);
    set_anchor(8399, {600, 620, 30, 10}, 1.0f);
    std::vector<std::string> expected = block(1, "100, 100, 40, 40", "90");
    for (const auto& lines :
         {block(3, "400, 300, 60, 20", "87.700005"), block(4, "600, 620, 30, 10", "100")}) {
        expected.insert(expected.end(), lines.begin(), lines.end());
    }
    expected.push_back(" Bounding Box Count  : 3");
    EXPECT_EQ(run(), expected);

    const std::vector<detection> d = published();
    ASSERT_EQ(d.size(), 4u);
    const float probs[] = {0.9f, 0.0f, 0.8765f, 1.0f};
    const float xs[] = {100, 102, 400, 600};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(d[i].prob, probs[i]) << i;
        EXPECT_EQ(d[i].bbox.x, xs[i]) << i;
    }
}

// Percentages are rounded to one decimal, 66.66 to 66.7; the trailing 00005 is single-precision
// residue and part of the expected text.
TEST_F(PostProc, ProbabilityFormats) {
    const struct {
        float prob;
        const char* text;
    } cases[] = {{0.51f, "51"}, {0.8765f, "87.700005"}, {0.99995f, "100"}, {0.6666f, "66.700005"}};
    for (const auto& c : cases) {
        // Without emptying the log, index 3 below would read the first case's probability line on
        // each pass.
        log_.str("");
        set_anchor(0, {10, 10, 4, 4}, c.prob);
        EXPECT_EQ(run()[3], std::string(" Probability         : ") + c.text + " %") << c.prob;
    }
}

// Converting NaN or an out-of-range float to int is undefined in C++, so the expected text fixes
// the outcome: NaN becomes 0 and the rest saturate at the 32-bit limits.
TEST_F(PostProc, NonFiniteBoxValuesAreLoggedSafely) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    set_anchor(0, {nan, 1e20f, -1e20f, std::numeric_limits<float>::infinity()}, 0.9f);
    EXPECT_EQ(run()[1],
              " Bounding Box        : (X, Y, W, H) = (0, 2147483647, -2147483648, "
              "2147483647)");
}

}  // namespace
