// The JSON document's exact text: member order, number formats, suppressed entries skipped.
#include "app/json_document.h"

#include <gtest/gtest.h>

#include <locale>

#include "app/stage_times.h"

namespace {

// Builds a detection of class 0 from its box and probability. A probability of 0 stands for a
// suppressed entry, which the document skips.
detection live(float x, float y, float w, float h, float prob) { return {{x, y, w, h}, 0, prob}; }

// Compares the whole text, so a changed member order, space or digit fails. Times are shown to one
// decimal (8.06 becomes 8.1, 1.54 becomes 1.5) and whole numbers without a decimal point.
TEST(JsonDocument, Cases) {
    const std::string plate = R"({"cls":0,"label":"License plate",)";
    const struct {
        const char* name;
        std::vector<detection> list;
        double pre, inf, post;
        std::string expected;
    } cases[] = {
        {"no detection, all times zero",
         {},
         0,
         0,
         0,
         R"({"model":"yolox","w":1920,"h":1080,"boxes":[],"time_ms":{"pre":0,"inf":0,"post":0}})"},
        {"one detection",
         {live(320.9f, 260.2f, 96.5f, 30.99f, 0.873456f)},
         2.25,
         8.06,
         1.54,
         R"({"model":"yolox","w":1920,"h":1080,"boxes":[)" + plate +
             R"("prob":0.873456,"x":320,"y":260,"w":96,"h":30}],"time_ms":{"pre":2.3,"inf":8.1,"post":1.5}})"},
        {"suppressed entries between, before and after live ones",
         {live(1, 1, 1, 1, 0.0f), live(10, 20, 30, 40, 0.9f), live(1, 1, 1, 1, 0.0f),
          live(1, 1, 1, 1, 0.0f), live(50, 60, 70, 80, 1.0f), live(1, 1, 1, 1, 0.0f)},
         7.26,
         0,
         0,
         R"({"model":"yolox","w":1920,"h":1080,"boxes":[)" + plate +
             R"("prob":0.9,"x":10,"y":20,"w":30,"h":40},)" + plate +
             R"("prob":1,"x":50,"y":60,"w":70,"h":80}],"time_ms":{"pre":7.3,"inf":0,"post":0}})"},
        {"box values truncated toward zero",
         {live(100.9f, -3.7f, 0.5f, -0.5f, 0.5f)},
         0,
         0,
         0,
         R"({"model":"yolox","w":1920,"h":1080,"boxes":[)" + plate +
             R"("prob":0.5,"x":100,"y":-3,"w":0,"h":0}],"time_ms":{"pre":0,"inf":0,"post":0}})"},
    };
    // The label list is empty here, so the boxes must come out without track or text members.
    for (const auto& c : cases) {
        EXPECT_EQ(json_document(c.list, {}, c.pre, c.inf, c.post), c.expected) << c.name;
    }
}

TEST(JsonDocument, BoxesCarryTheirTrackAndTextOnceRead) {
    // The middle entry is suppressed but still takes a place in both lists: labels belong to
    // detections by index, so the second box written must get the third label, track 12.
    const std::vector<detection> list = {live(10, 20, 30, 40, 0.9f), live(1, 1, 1, 1, 0.0f),
                                         live(50, 60, 70, 80, 1.0f)};
    // 0.875 is exact in binary, so the expected text does not depend on how a float is rounded.
    const std::vector<PlateLabel> labels = {{7, "", 0}, {0, "", 0}, {12, "B21GSB", 0.875f}};
    const std::string plate = R"({"cls":0,"label":"License plate",)";
    EXPECT_EQ(json_document(list, labels, 0, 0, 0),
              R"({"model":"yolox","w":1920,"h":1080,"boxes":[)" + plate +
                  R"("prob":0.9,"x":10,"y":20,"w":30,"h":40,"track":7},)" + plate +
                  R"("prob":1,"x":50,"y":60,"w":70,"h":80,"track":12,"text":"B21GSB",)" +
                  R"("text_prob":0.875}],"time_ms":{"pre":0,"inf":0,"post":0}})");
    // Labels of another list (replaced in between) are left out rather than misapplied.
    EXPECT_EQ(json_document(list, {{7, "", 0}}, 0, 0, 0).find("track"), std::string::npos);
}

TEST(JsonDocument, IgnoresTheGlobalLocale) {
    struct Grouping : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    // The locale owns the facet and deletes it. With it, a stream that follows the global locale
    // would write 1500 as 1.500 and 0.25 as 0,25.
    const std::locale previous =
        std::locale::global(std::locale(std::locale::classic(), new Grouping));
    const std::string text = json_document({live(1500, 2, 3, 4, 0.25f)}, {}, 1234.5, 0, 0);
    // Restored before the checks, so that neither their messages nor later tests run under the
    // altered locale.
    std::locale::global(previous);
    EXPECT_NE(text.find(R"("x":1500,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("prob":0.25,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("pre":1234.5,)"), std::string::npos) << text;
}

TEST(StageTimes, DisplayRoundingAndElapsedTime) {
    // The comparison is exact. Halves round away from zero to a count of tenths, and the expected
    // values are that count times 0.1 in doubles: 2.25 gives 23 tenths, or 2.3000000000000003.
    EXPECT_EQ(display_time(2.25), 2.3000000000000003);
    EXPECT_EQ(display_time(5.55), 5.6000000000000005);
    EXPECT_EQ(display_time(12.34), 12.3);
    EXPECT_EQ(display_time(-0.25), -0.30000000000000004);
    // The pairs are seconds and nanoseconds: 12.1 s minus 10.9 s is 1200 ms.
    EXPECT_EQ(elapsed_ms({10, 900000000}, {12, 100000000}), 1200.0);
    EXPECT_EQ(elapsed_ms({12, 0}, {10, 500000000}), -1500.0);  // clock set back during a cycle
}

}  // namespace
