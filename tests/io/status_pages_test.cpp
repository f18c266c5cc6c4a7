// The operators' figures: rates over the sliding window, stage-time percentiles, and the state
// and metrics pages built from one reading.
#include "io/status_pages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "exposition_check.h"
#include "io/rate_window.h"
#include "io/run_stats.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Time is passed in as t0 plus an offset, so no case sleeps or depends on the real clock.
TEST(RateWindow, RatesOverTheKeptSamples) {
    const Clock::time_point t0{};
    struct Case {
        const char* what;
        std::vector<std::pair<Clock::duration, uint64_t>> samples;  // (time after t0, count)
        Clock::duration now;
        uint64_t count_now;
        double rate;
    };
    // The rate is the growth since the oldest kept sample divided by the time since then: 60
    // counts in 2 s give 30. In the long case the sample at 21 s gives (530 - 230) / 10 = 30,
    // while the one at 0 s would give 530 / 31, about 17. In the last case 10 - 50 must come out
    // as 0, not as a wrapped unsigned number.
    const Case cases[] = {
        {"no sample yet", {}, 5s, 100, 0},
        {"less than half a second since the first sample", {{0s, 0}}, 300ms, 9, 0},
        {"one sample two seconds ago", {{0s, 0}}, 2s, 60, 30},
        {"steady 30 per second over ten samples", {{0s, 0}, {1s, 30}, {2s, 60}, {3s, 90}}, 4s, 120, 30},
        // 10 per second for twenty seconds, then 30: samples older than ten seconds are forgotten.
        {"only the last ten seconds count",
         {{0s, 0},    {2s, 20},   {4s, 40},   {6s, 60},   {8s, 80},  {10s, 100}, {12s, 120},
          {14s, 140}, {16s, 160}, {18s, 180}, {20s, 200}, {21s, 230}, {22s, 260}, {23s, 290},
          {24s, 320}, {25s, 350}, {26s, 380}, {27s, 410}, {28s, 440}, {29s, 470}, {30s, 500}},
         31s, 530, 30},
        {"a counter that went back reads as no change", {{0s, 50}}, 2s, 10, 0},
    };
    for (const Case& c : cases) {
        RateWindow window;
        // The same count goes into all three counters, so each of the three rates must equal the
        // expected one.
        for (const auto& [after, count] : c.samples) window.add(t0 + after, {count, count, count});
        const auto rates = window.rates(t0 + c.now, {c.count_now, c.count_now, c.count_now});
        for (double rate : rates) EXPECT_NEAR(rate, c.rate, 1e-9) << c.what;
    }
}

// An empty window is due at once; after a sample the next is due at exactly one second, not a
// millisecond before.
TEST(RateWindow, DueOncePerSecond) {
    RateWindow window;
    const Clock::time_point t0{};
    EXPECT_TRUE(window.due(t0));
    window.add(t0, {});
    EXPECT_FALSE(window.due(t0 + 999ms));
    EXPECT_TRUE(window.due(t0 + 1s));
}

TEST(RunStats, StagePercentilesOverTheLastMinuteAndTotalsSinceStart) {
    RunStats stats;
    const StageSummary none = stats.stages(Clock::now());
    EXPECT_EQ(none.inf.median_ms, 0);  // before the first cycle
    EXPECT_EQ(none.inf.count, 0u);
    // Cycle i takes i ms before, 2i ms in and 0.5 ms after inference, with 2 detections. The
    // percentiles are values that occurred, not interpolated ones: the 50th of 1..100 is 50 and
    // the 95th is 95, doubled for inference. The sum is 100 * 101 / 2 = 5050.
    for (int i = 1; i <= 100; ++i) stats.cycleDone(i, 2.0 * i, 0.5, 2);
    const StageSummary now = stats.stages(Clock::now());
    EXPECT_EQ(now.pre.median_ms, 50);
    EXPECT_EQ(now.pre.p95_ms, 95);
    EXPECT_EQ(now.inf.median_ms, 100);
    EXPECT_EQ(now.inf.p95_ms, 190);
    EXPECT_EQ(now.post.median_ms, 0.5);
    EXPECT_EQ(now.pre.count, 100u);
    EXPECT_DOUBLE_EQ(now.pre.sum_ms, 5050);
    EXPECT_EQ(stats.counters().analysed, 100u);
    EXPECT_EQ(stats.counters().detections, 200u);
    // A minute later the samples have left the window; the totals stay.
    const StageSummary later = stats.stages(Clock::now() + 61s);
    // All samples are now more than 60 s old, so the percentiles fall back to 0 as before the
    // first cycle, while count and sum do not shrink.
    EXPECT_EQ(later.pre.median_ms, 0);
    EXPECT_EQ(later.pre.count, 100u);
    EXPECT_DOUBLE_EQ(later.pre.sum_ms, 5050);
}

TEST(RunStats, RingKeepsTheNewestCycles) {
    RunStats stats;
    // The first 3000 cycles take 1000 ms, the last 2000 take 1 ms. Over the full history the 95th
    // percentile would be 1000. In 2048 kept cycles at most 48 are slow, about 2.3 percent, so it
    // is 1.
    for (int i = 0; i < 5000; ++i) stats.cycleDone(i < 3000 ? 1000 : 1, 1, 1, 0);
    // The ring holds the last 2048 cycles: all of them 1 ms.
    EXPECT_EQ(stats.stages(Clock::now()).pre.p95_ms, 1);
    // The count is a running total and goes past the size of the ring.
    EXPECT_EQ(stats.stages(Clock::now()).pre.count, 5000u);
}

// A complete reading that the page tests start from and change where they need to. The braces fill
// members by position, so reordering a struct's members changes what these numbers mean. A stage
// is median, 95th percentile and sum in milliseconds, then the count.
StatusReading sample_reading() {
    StatusReading r;
    r.version = "9.8.7";
    r.uptime_s = 12.34;
    r.camera_fps = 29.96;
    r.analysed_fps = 6.04;
    r.presented_fps = 14.5;
    r.counters = {400, 80, 190, 12, 75, 0};
    r.stages.pre = {6.3, 13.8, 504, 80};
    r.stages.inf = {101.6, 111.6, 8200, 80};
    r.stages.post = {2.7, 6.1, 220, 80};
    r.model_directory = "lpd_cam";
    r.input_shape = {1, 3, 640, 640};
    r.server = {2, 1, 300, 150};
    return r;
}

TEST(StatePage, HoldsEveryFigure) {
    // parse() throws on malformed JSON, so this also checks that the page is well formed.
    const auto state = nlohmann::json::parse(state_document(sample_reading()));
    EXPECT_EQ(state["version"], "9.8.7");
    // Times and rates are rounded to one decimal: 12.34 becomes 12.3, 29.96 becomes 30.0 and 6.04
    // becomes 6.0.
    EXPECT_EQ(state["uptime_s"], 12.3);
    EXPECT_EQ(state["camera_fps"], 30.0);
    EXPECT_EQ(state["analysed_fps"], 6.0);
    EXPECT_EQ(state["presented_fps"], 14.5);
    EXPECT_EQ(state["clients"], (nlohmann::json{{"mjpeg", 2}, {"json", 1}}));
    EXPECT_EQ(state["stage_ms"]["inf"]["median"], 101.6);
    EXPECT_EQ(state["stage_ms"]["pre"]["p95"], 13.8);
    EXPECT_EQ(state["frames_captured"], 400);
    EXPECT_EQ(state["frames_dropped"], 12);
    EXPECT_EQ(state["detections_total"], 75);
    // The sample reading sets no error, and the key is then present with null.
    EXPECT_TRUE(state["last_error"].is_null());
    EXPECT_EQ(state["model"]["directory"], "lpd_cam");
    EXPECT_EQ(state["model"]["input"]["width"], 640);
    EXPECT_EQ(state["model"]["input"]["shape"], (nlohmann::json{1, 3, 640, 640}));
}

TEST(StatePage, LastErrorWithTextAndTime) {
    StatusReading r = sample_reading();
    r.last_error.text = "Failed to capture image from camera.";
    // The last three digits, 123 ms, must survive into the text, which is in UTC as its Z says.
    r.last_error.when = std::chrono::system_clock::time_point{} + 1781000000123ms;
    const auto state = nlohmann::json::parse(state_document(r));
    EXPECT_EQ(state["last_error"]["text"], "Failed to capture image from camera.");
    EXPECT_EQ(state["last_error"]["time"], "2026-06-09T10:13:20.123Z");
}

// The previous run's end as the state page and the metrics show it.
TEST(StatePage, PreviousEndOnFirstStartAfterARecordedEndAndAfterAnUnrecordedOne) {
    PreviousEnd recorded;
    recorded.exists = recorded.recorded = true;
    recorded.when = std::chrono::system_clock::time_point{} + 1781000000123ms;
    recorded.status = 255;
    recorded.reason = "Failed to capture image from camera.";
    recorded.restarts = 3;
    // recorded stays false here, so time and status are shown as null while the reason is still
    // given.
    PreviousEnd unrecorded;
    unrecorded.exists = true;
    unrecorded.reason = "No end was recorded.";
    unrecorded.restarts = 1;
    const struct {
        PreviousEnd end;
        nlohmann::json shown;
    } cases[] = {
        {PreviousEnd{}, nullptr},
        {recorded,
         {{"time", "2026-06-09T10:13:20.123Z"}, {"status", 255},
          {"reason", "Failed to capture image from camera."}}},
        {unrecorded, {{"time", nullptr}, {"status", nullptr}, {"reason", "No end was recorded."}}},
    };
    for (const auto& c : cases) {
        StatusReading r = sample_reading();
        r.previous_end = c.end;
        const auto state = nlohmann::json::parse(state_document(r));
        EXPECT_EQ(state["previous_end"], c.shown);
        EXPECT_EQ(state["restarts_total"], c.end.restarts);
        const Exposition metrics = check_exposition(metrics_text(r));
        // Stops here on a bad page, since the at() below would throw on a missing sample and hide
        // the checker's message.
        ASSERT_EQ(metrics.error, "");
        EXPECT_EQ(metrics.values.at("lpd_cam_restarts_total"), c.end.restarts);
    }
}

TEST(StatePage, TextsThatAreNotUtf8AreReplacedNotThrown) {
    // An exception here would leave the server's callback and end the process.
    StatusReading r = sample_reading();
    // Neither 0xff nor 0xfe can occur in UTF-8, and each becomes its own U+FFFD, the bytes ef bf
    // bd. The 0xc3 below starts a two-byte character that the string ends before completing.
    r.last_error.text = "Model runtime error: \xff\xfe bad";
    r.model_directory = "models/\xc3";
    std::string page;
    ASSERT_NO_THROW(page = state_document(r));
    const auto state = nlohmann::json::parse(page);
    EXPECT_EQ(state["last_error"]["text"], "Model runtime error: \xef\xbf\xbd\xef\xbf\xbd bad");
}

TEST(MetricsPage, FollowsTheExpositionFormat) {
    const Exposition page = check_exposition(metrics_text(sample_reading()));
    ASSERT_EQ(page.error, "");
    EXPECT_EQ(page.values.at("lpd_cam_frames_captured_total"), 400);
    EXPECT_EQ(page.values.at("lpd_cam_frames_dropped_total"), 12);
    EXPECT_EQ(page.values.at("lpd_cam_ws_messages_sent_total{protocol=\"json\"}"), 150);
    EXPECT_EQ(page.values.at("lpd_cam_clients{protocol=\"mjpeg\"}"), 2);
    EXPECT_EQ(page.values.at("lpd_cam_build_info{version=\"9.8.7\"}"), 1);
    // The reading holds milliseconds, the metrics seconds: 101.6 ms is 0.1016 and the sum of 504
    // ms is 0.504.
    EXPECT_DOUBLE_EQ(page.values.at("lpd_cam_stage_duration_seconds{stage=\"inf\",quantile=\"0.5\"}"),
                     0.1016);
    EXPECT_DOUBLE_EQ(page.values.at("lpd_cam_stage_duration_seconds_sum{stage=\"pre\"}"), 0.504);
    EXPECT_EQ(page.values.at("lpd_cam_stage_duration_seconds_count{stage=\"post\"}"), 80);
    for (const auto& [family, type] : page.types) {
        EXPECT_EQ(family.rfind("lpd_cam_", 0), 0u) << family;
        // The length test comes first because size() - 6 would wrap for a shorter name and make
        // compare() throw.
        const bool total = family.size() > 6 && family.compare(family.size() - 6, 6, "_total") == 0;
        EXPECT_EQ(type == "counter", total) << family;  // counters, and only they, end in _total
    }
    EXPECT_EQ(page.types.at("lpd_cam_stage_duration_seconds"), "summary");
    EXPECT_EQ(page.types.at("lpd_cam_uptime_seconds"), "gauge");
}

// The checker itself refuses what the format forbids.
TEST(ExpositionCheck, RefusesBrokenPages) {
    const char* broken[] = {
        "x_total 1",                                                  // no final line feed
        "x_total 1\n",                                                // sample before its TYPE
        "# TYPE x counter\nx one\n",                                  // not a number
        "# TYPE x counter\nx 1\n# TYPE y gauge\ny 2\nx 3\n",          // family split
        "# TYPE x counter\n# TYPE x counter\nx 1\n",                  // second TYPE
        "# TYPE x counter\nx{a=\"1\"} 1\nx{a=\"1\"} 2\n",             // repeated sample
        "# TYPE x counter\nx{a=1} 1\n",                               // label value not quoted
    };
    // Any error text counts as a refusal; which rule was broken is not compared.
    for (const char* text : broken) EXPECT_NE(check_exposition(text).error, "") << text;
    // A valid page must still pass, or a checker that refuses everything would satisfy the loop
    // above. x_sum and x_count belong to the summary x and need no TYPE of their own.
    EXPECT_EQ(check_exposition("# HELP x An x.\n# TYPE x summary\nx{quantile=\"0.5\"} 1\n"
                               "x_sum 2\nx_count 3\n")
                  .error,
              "");
}

}  // namespace
