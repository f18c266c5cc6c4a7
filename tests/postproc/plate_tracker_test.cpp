// Tracks across analysed frames: ids kept while a plate stays in view, through a missed cycle,
// when plates cross or stop; new ids for new plates, never reused; the ending after a second
// unseen; and the votes that combine a track's readings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "postproc/plate_tracker.h"

namespace {

// The defaults give an 80 x 20 box of class 0; a prob of 0 makes the entry a suppressed one, which
// is labelled with track 0.
detection plate(float x, float y, float w = 80, float h = 20, float prob = 0.9f) {
    return {{x, y, w, h}, 0, prob};
}

// Ids of the live entries of each cycle, cycles 0.1 s apart.
std::vector<std::vector<uint64_t>> run(PlateTracker& tracker,
                                       const std::vector<std::vector<detection>>& cycles) {
    // An empty cycle still calls update and moves the clock on, so a plate missing from one cycle
    // goes 0.2 s between sightings. The second time passed is the wall clock, kept 1000 ahead of
    // the first so that the two cannot be mistaken for each other.
    std::vector<std::vector<uint64_t>> ids;
    double now = 0;
    for (const auto& list : cycles) {
        std::vector<uint64_t> cycle_ids;
        for (const PlateLabel& label : tracker.update(list, now, 1000 + now))
            cycle_ids.push_back(label.track);
        ids.push_back(cycle_ids);
        now += 0.1;
    }
    return ids;
}

TEST(PlateTracker, MatchesPlatesAcrossCycles) {
    struct Case {
        const char* name;
        std::vector<std::vector<detection>> cycles;
        // One list per cycle, in the order of that cycle's detections: {2, 1} means the same two
        // plates were listed the other way round.
        std::vector<std::vector<uint64_t>> ids;
    };
    // Two plates crossing in opposite directions on one row: each keeps its id as their boxes
    // meet, since each track's predicted position lies on its own side.
    std::vector<std::vector<detection>> crossing;
    std::vector<std::vector<uint64_t>> crossing_ids;
    // At i = 4 both plates are at x = 260, only 6 apart in y. At i = 5 they are at 300 and 220,
    // each 40 from that shared x, so the last x position alone cannot tell them apart; the
    // direction of travel can.
    for (int i = 0; i < 8; ++i) {
        crossing.push_back({plate(100 + 40.0f * i, 200), plate(420 - 40.0f * i, 206)});
        crossing_ids.push_back({1, 2});
    }
    // The cases that expect a new id turn on motion or size. The plate going 300, 260, 220, 180 is
    // due near 140 next, so a box at 215 is 35 from its last place but about 75 from the expected
    // one. In the last case the suppressed entry uses up no id: the next new plate gets 2, not 3.
    const Case cases[] = {
        {"a plate moving faster than its width per cycle keeps its id",
         {{plate(100, 100, 40, 12)}, {plate(130, 100, 40, 12)}, {plate(160, 100, 40, 12)},
          {plate(190, 100, 40, 12)}},
         {{1}, {1}, {1}, {1}}},
        {"a stopped plate keeps its id",
         {{plate(300, 300)}, {plate(301, 300)}, {plate(301, 300)}, {plate(301, 300)}},
         {{1}, {1}, {1}, {1}}},
        {"one missed cycle does not break the track",
         {{plate(100, 100)}, {plate(110, 100)}, {}, {plate(130, 100)}},
         {{1}, {1}, {}, {1}}},
        {"plates that never overlap never switch",
         {{plate(100, 100), plate(500, 400)}, {plate(500, 400), plate(104, 100)},
          {plate(108, 100), plate(500, 400)}},
         {{1, 2}, {2, 1}, {1, 2}}},
        {"crossing plates keep their ids", crossing, crossing_ids},
        {"a plate appearing where another just left, moving the other way, is another plate",
         {{plate(300, 100)}, {plate(260, 100)}, {plate(220, 100)}, {plate(180, 100)},
          {plate(215, 101)}},
         {{1}, {1}, {1}, {1}, {2}}},
        {"a plate appearing beside the place a settled one left, the next cycle, is another plate",
         {{plate(190, 142, 102, 24)}, {plate(186, 142, 102, 24)}, {plate(182, 142, 102, 24)},
          {plate(131, 188, 142, 32)}},
         {{1}, {1}, {1}, {2}}},
        {"a settled plate found again nearby after a missed cycle keeps its id",
         {{plate(100, 100, 40, 12)}, {plate(110, 100, 40, 12)}, {plate(120, 100, 40, 12)}, {},
          {plate(160, 110, 40, 12)}},
         {{1}, {1}, {1}, {}, {1}}},
        {"a box of another size at the same place is another plate",
         {{plate(300, 100)}, {plate(300, 100, 160, 40)}},
         {{1}, {2}}},
        {"a new plate gets a new id, suppressed entries none",
         {{plate(100, 100)}, {plate(100, 100), plate(400, 300, 80, 20, 0.0f), plate(400, 100)}},
         {{1}, {1, 0, 2}}},
    };
    for (const Case& c : cases) {
        // A fresh tracker for each case, since ids count up from 1 and the clock in run() starts
        // again at 0.
        PlateTracker tracker;
        EXPECT_EQ(run(tracker, c.cycles), c.ids) << c.name;
    }
}

TEST(PlateTracker, TracksEndAfterASecondUnseenAndIdsAreNeverReused) {
    PlateTracker tracker;
    tracker.update({plate(100, 100)}, 0.0, 1000.0);
    tracker.update({plate(102, 100)}, 0.1, 1000.1);
    tracker.update({}, 1.0, 1001.0);
    EXPECT_TRUE(tracker.take_ended().empty());  // 0.9 s unseen: still live
    // Last seen at 0.1, the track is now 1.05 s unseen and ends in this update, though the list is
    // empty.
    tracker.update({}, 1.15, 1001.15);
    const std::vector<Track> ended = tracker.take_ended();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].id, 1u);
    // Only the cycles that saw the plate count, and last_wall below is the last sighting, not the
    // 1001.15 at which the track ended.
    EXPECT_EQ(ended[0].frames, 2);
    EXPECT_DOUBLE_EQ(ended[0].first_wall, 1000.0);
    EXPECT_DOUBLE_EQ(ended[0].last_wall, 1000.1);
    // The same place again: a new passage, a new id.
    const auto labels = tracker.update({plate(102, 100)}, 1.2, 1001.2);
    EXPECT_EQ(labels[0].track, 2u);
    // Ends the live track at once, without the second of waiting. Exactly one ended track must
    // follow: track 1 was already handed out by the earlier take_ended and must not come back.
    tracker.end_all();
    EXPECT_EQ(tracker.take_ended().size(), 1u);
    EXPECT_TRUE(tracker.live().empty());
}

PlateReading reading(const std::string& text, float prob) {
    PlateReading r;
    r.text = text;
    // An empty text has probability 0 whatever is passed, as in the decoder's own result. For
    // other texts prob is set directly and is not the product of char_probs.
    r.prob = text.empty() ? 0.0f : prob;
    r.char_probs.assign(text.size(), prob);
    return r;
}

TEST(TextVotes, CombinesReadingsOfATrack) {
    struct Case {
        const char* name;
        std::vector<PlateReading> readings;
        std::string text;
        float prob;
    };
    // The expected probability is the winning text's sum over the number of all readings: (0.5 +
    // 0.7) / 3 = 0.4 in the third case, where 1.2 outweighs 0.6, and (0.8 + 0) / 2 = 0.4 in the
    // last.
    const Case cases[] = {
        {"no reading", {}, "", 0.0f},
        {"one confident reading", {reading("B21GSB", 0.9f)}, "B21GSB", 0.9f},
        {"the heavier text wins over the first one",
         {reading("B21G5B", 0.6f), reading("B21GSB", 0.5f), reading("B21GSB", 0.7f)},
         "B21GSB", 0.4f},
        {"readings of nothing lower the confidence",
         {reading("AB123", 0.8f), reading("", 0.0f)}, "AB123", 0.4f},
    };
    for (const Case& c : cases) {
        TextVotes votes;
        for (const PlateReading& r : c.readings) votes.add(r);
        EXPECT_EQ(votes.best_text(), c.text) << c.name;
        EXPECT_NEAR(votes.best_prob(), c.prob, 1e-6) << c.name;
    }
}

TEST(PlateTracker, LabelCarriesTheTextOnceConfident) {
    PlateTracker tracker;
    tracker.update({plate(100, 100)}, 0.0, 0.0);
    // The vote goes into the tracker's own track, so it has to come after the update that creates
    // the track and before the one whose label should show it.
    tracker.live()[0].votes.add(reading("AB123", 0.4f));
    EXPECT_EQ(tracker.update({plate(101, 100)}, 0.1, 0.1)[0].text, "");
    tracker.live()[0].votes.add(reading("AB123", 0.9f));
    const PlateLabel label = tracker.update({plate(102, 100)}, 0.2, 0.2)[0];
    EXPECT_EQ(label.text, "AB123");
    // (0.4 + 0.9) / 2 = 0.65 is enough for the label to carry the text, while 0.4 alone left it
    // empty.
    EXPECT_NEAR(label.text_prob, 0.65f, 1e-6);
}

}  // namespace
