// Box geometry and greedy duplicate suppression.
#include "postproc/box.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(BoxGeometry, OverlapIntersectionUnionIou) {
    // Overlap along one axis is signed: the spans are 10 long and start 20 apart, so the gap of 10
    // comes out as -10. box_intersection must turn such a gap into 0, as the "apart" case checks.
    EXPECT_EQ(overlap(0, 10, 20, 10), -10.0f);
    const Box a{0, 0, 10, 10};
    const Box b{5, 5, 10, 10};
    EXPECT_EQ(box_intersection(a, b), 25.0f);
    // Both areas minus the shared part: 100 + 100 - 25 = 175.
    EXPECT_EQ(box_union(a, b), 175.0f);
    EXPECT_EQ(box_iou(a, b), 25.0f / 175.0f);
    EXPECT_EQ(box_intersection(a, Box{20, 0, 10, 10}), 0.0f);  // apart
    EXPECT_EQ(box_intersection(a, Box{10, 0, 10, 10}), 0.0f);  // touching
}

detection live(Box b, float prob, int c = 0) { return {b, c, prob}; }

// Takes the list by value, so the caller's entries keep their scores. Suppression sets prob to 0
// and leaves the entry in place, so results line up with the input by index.
std::vector<float> probs_after_nms(std::vector<detection> list) {
    filter_boxes_nms(list, static_cast<int>(list.size()), 0.5f);
    std::vector<float> probs;
    for (const detection& d : list) probs.push_back(d.prob);
    return probs;
}

TEST(Suppression, CasesInListOrder) {
    const Box same{100, 100, 40, 20};
    // P overlaps Q, Q overlaps R, P and R are apart (IoU 0.6 between neighbours).
    const Box p{100, 100, 40, 40};
    // Neighbours share 30 x 40 = 1200 of 2000, which is 0.6. P and R share 800 of 2400, a third,
    // and so stay below the 0.5 threshold. In order P, Q, R the score of Q is gone before it meets
    // R, and R survives; in order R, Q, P, Q removes R first and then falls to P.
    const Box q{110, 100, 40, 40};
    const Box r{120, 100, 40, 40};
    // Small covers 100 of the 10000 in large, an IoU of 0.01. The "contained" cases therefore
    // expect suppression that the threshold alone would not give, with the higher score winning
    // whichever box is the inner one.
    const Box small{100, 100, 10, 10};
    const Box large{100, 100, 100, 100};
    const Box tiny{300, 300, 1, 1};
    const struct {
        const char* name;
        std::vector<detection> list;
        std::vector<float> probs;
    } cases[] = {
        {"higher first", {live(same, 0.9f), live(same, 0.8f)}, {0.9f, 0}},
        {"higher second", {live(same, 0.8f), live(same, 0.9f)}, {0, 0.9f}},
        {"equal: earlier goes", {live(same, 0.7f), live(same, 0.7f)}, {0, 0.7f}},
        {"chain P Q R", {live(p, 0.9f), live(q, 0.8f), live(r, 0.7f)}, {0.9f, 0, 0.7f}},
        {"chain R Q P", {live(r, 0.7f), live(q, 0.8f), live(p, 0.9f)}, {0, 0, 0.9f}},
        {"contained", {live(large, 0.9f), live(small, 0.6f)}, {0.9f, 0}},
        {"contained, inner wins", {live(small, 0.9f), live(large, 0.6f)}, {0.9f, 0}},
        {"touching edges",
         {live(Box{0, 0, 10, 10}, 0.9f), live(Box{10, 0, 10, 10}, 0.8f)},
         {0.9f, 0.8f}},
        {"tiny box far away", {live(large, 0.9f), live(tiny, 0.8f)}, {0.9f, 0}},
        {"other class", {live(same, 0.9f), live(same, 0.8f, 1)}, {0.9f, 0.8f}},
        {"suppressed entries take no part",
         {live(same, 0.9f), live(same, 0.0f), live(Box{500, 500, 20, 20}, 0.6f)},
         {0.9f, 0, 0.6f}},
    };
    for (const auto& c : cases) EXPECT_EQ(probs_after_nms(c.list), c.probs) << c.name;
}

TEST(Suppression, IouEqualToTheThresholdIsNoOverlap) {
    // Two 30 x 10 boxes shifted by 10: intersection 200, union 400, IoU exactly 0.5.
    std::vector<detection> list = {live(Box{0, 0, 30, 10}, 0.9f), live(Box{10, 0, 30, 10}, 0.8f)};
    ASSERT_EQ(box_iou(list[0].bbox, list[1].bbox), 0.5f);
    EXPECT_EQ(probs_after_nms(list), (std::vector<float>{0.9f, 0.8f}));
    // The call above worked on a copy, so both scores are still set here; lowering the threshold
    // just below 0.5 is enough to suppress the second box.
    filter_boxes_nms(list, 2, 0.49f);
    EXPECT_EQ(list[1].prob, 0.0f);
}

TEST(Suppression, LooksOnlyAtTheGivenSize) {
    const Box same{100, 100, 40, 20};
    std::vector<detection> list = {live(same, 0.9f), live(same, 0.8f)};
    // With size 1 the second entry is out of reach and keeps its score, although it is an exact
    // duplicate. Zero and negative sizes must leave the list untouched too.
    filter_boxes_nms(list, 1, 0.5f);
    EXPECT_EQ(list[1].prob, 0.8f);
    filter_boxes_nms(list, 0, 0.5f);
    filter_boxes_nms(list, -3, 0.5f);
    EXPECT_EQ(list[1].prob, 0.8f);
    filter_boxes_nms(list, 5, 0.5f);  // larger than the list: only the two entries take part
    EXPECT_EQ(list[1].prob, 0.0f);
}

}  // namespace
