// Events of the plate tracks: when new, update and end come and what they carry, and the exact
// JSON text of an event.
#include "app/track_events.h"

#include <gtest/gtest.h>

#include "app/event_document.h"

namespace {

// Two bytes per pixel: 614400 bytes for a picture.
constexpr size_t picture_bytes = 640 * 480 * 2;

// A track as it stands after `frames` matched cycles. last_wall grows by one per frame, so a time
// in an event tells which cycle it came from: 8 frames give 1008. Without a text no vote is cast.
Track seen(uint64_t id, int frames, float best_prob, const std::string& text = "",
           float text_prob = 0) {
    Track t;
    t.id = id;
    t.frames = frames;
    t.matched_now = true;
    t.box = t.best_box = {100, 200, 60, 20};
    t.best_prob = best_prob;
    t.first_wall = 1000;
    t.last_wall = 1000 + frames;
    if (!text.empty()) t.votes.add({text, text_prob, {}});
    return t;
}

// The picture is filled with one value, so its first byte tells which cycle's picture an event
// carries.
std::vector<uint8_t> picture(uint8_t fill) { return std::vector<uint8_t>(picture_bytes, fill); }

std::vector<std::string> kinds(const std::vector<TrackEvent>& events) {
    std::vector<std::string> names;
    for (const TrackEvent& e : events) names.push_back(event_kind_name(e.kind));
    return names;
}

using Kinds = std::vector<std::string>;

TEST(TrackEvents, NewOnceConfirmedUpdateWhenTheTextAppearsOrChangesEndWhenItEnds) {
    // One object takes all the cycles, as what it reports depends on what it has already reported
    // for a track.
    TrackEvents events;
    const auto frame = picture(1);
    EXPECT_EQ(kinds(events.cycle({seen(1, 1, 0.6f)}, {}, frame.data(), picture_bytes)), Kinds{});
    EXPECT_EQ(kinds(events.cycle({seen(1, 2, 0.6f)}, {}, frame.data(), picture_bytes)), Kinds{});
    // The third frame confirms the track; the fourth, below, shows that "new" is not repeated.
    EXPECT_EQ(kinds(events.cycle({seen(1, 3, 0.6f)}, {}, frame.data(), picture_bytes)),
              Kinds{"new"});
    EXPECT_EQ(kinds(events.cycle({seen(1, 4, 0.6f)}, {}, frame.data(), picture_bytes)), Kinds{});
    // A reading below the shown threshold is no text yet.
    EXPECT_EQ(kinds(events.cycle({seen(1, 5, 0.6f, "AB12", 0.3f)}, {}, nullptr, 0)), Kinds{});
    EXPECT_EQ(kinds(events.cycle({seen(1, 6, 0.6f, "AB12", 0.9f)}, {}, nullptr, 0)),
              Kinds{"update"});
    // The same text with another probability is no change.
    EXPECT_EQ(kinds(events.cycle({seen(1, 7, 0.6f, "AB12", 0.8f)}, {}, nullptr, 0)), Kinds{});
    EXPECT_EQ(kinds(events.cycle({seen(1, 8, 0.6f, "AB13", 0.9f)}, {}, nullptr, 0)),
              Kinds{"update"});
    // The track moves from the first list, the live ones, to the second, the ended ones.
    const auto ended = events.cycle({}, {seen(1, 8, 0.6f, "AB13", 0.9f)}, nullptr, 0);
    ASSERT_EQ(kinds(ended), Kinds{"end"});
    EXPECT_EQ(ended[0].text, "AB13");
    EXPECT_EQ(ended[0].end, 1008);
    EXPECT_EQ(ended[0].start, 1000);
}

TEST(TrackEvents, TracksThatEndUnconfirmedMakeNoEvents) {
    TrackEvents events;
    EXPECT_EQ(kinds(events.cycle({seen(4, 1, 0.7f), seen(5, 3, 0.7f)}, {}, nullptr, 0)),
              Kinds{"new"});
    // A new track confirmed with its text at once: one new, carrying it.
    const auto both = events.cycle({seen(6, 3, 0.7f, "XY9", 0.8f)},
                                   {seen(4, 1, 0.7f), seen(5, 3, 0.7f)}, nullptr, 0);
    // Track 4 ended after a single frame and was never announced, so its end is silent. Within one
    // cycle the end of track 5 comes before the new of track 6.
    ASSERT_EQ(kinds(both), (Kinds{"end", "new"}));
    EXPECT_EQ(both[0].track, 5u);
    EXPECT_EQ(both[1].text, "XY9");
}

// Each event carries the camera picture of the track's best detection when it changed since the
// track's last event.
TEST(TrackEvents, PicturesOfTheBestViewGoWithTheNextEvent) {
    TrackEvents events;
    const auto first = picture(1), better = picture(2), worse = picture(3);
    // Not confirmed yet, so no event comes out, but the cycle still offers a picture to keep.
    events.cycle({seen(7, 1, 0.6f)}, {}, first.data(), picture_bytes);
    Track best = seen(7, 2, 0.9f);
    // A box of its own, to show below that the event's picture and picture box come from the same
    // cycle.
    best.best_box = best.box = {300, 100, 80, 26};
    events.cycle({best}, {}, better.data(), picture_bytes);
    // The best probability is still 0.9, so this cycle's picture must not replace the kept one.
    const auto news = events.cycle({seen(7, 3, 0.9f)}, {}, worse.data(), picture_bytes);
    ASSERT_EQ(news.size(), 1u);
    ASSERT_TRUE(news[0].picture);
    EXPECT_EQ(news[0].picture->at(0), 2);  // the view that scored 0.9, not the latest one
    EXPECT_EQ(news[0].picture_box.x, 300);
    // 1000 + 2 frames: the time of the kept view, not of the cycle that sends it.
    EXPECT_EQ(news[0].picture_time, 1002);

    // Unchanged: the update has none; a missed cycle's picture is not taken.
    Track missed = seen(7, 4, 0.95f, "CD34", 0.9f);
    // The probability rose to 0.95, but the track was not matched in this cycle, so the picture
    // does not show it. The new text forces an event in which the lack of a picture can be seen.
    missed.matched_now = false;
    const auto update = events.cycle({missed}, {}, first.data(), picture_bytes);
    ASSERT_EQ(kinds(update), Kinds{"update"});
    EXPECT_FALSE(update[0].picture);
    // A better view before the end goes with the end.
    events.cycle({seen(7, 5, 0.97f, "CD34", 0.9f)}, {}, worse.data(), picture_bytes);
    // No picture is passed in this cycle, so the one in the event must have been kept from the
    // cycle before.
    const auto end = events.cycle({}, {seen(7, 5, 0.97f, "CD34", 0.9f)}, nullptr, 0);
    ASSERT_EQ(kinds(end), Kinds{"end"});
    ASSERT_TRUE(end[0].picture);
    EXPECT_EQ(end[0].picture->at(0), 3);
}

TEST(EventDocument, ExactText) {
    TrackEvent e;
    e.kind = TrackEventKind::new_track;
    e.track = 42;
    e.start = 1797483600.125;  // 2026-12-17T05:00:00.125Z
    e.time = 1797483601.5;
    // Each value is rounded to the nearest whole number in the text: 320.6 to 321, 260.2 to 260,
    // 96.4 to 96 and the half in 30.5 up to 31.
    e.box = {320.6f, 260.2f, 96.4f, 30.5f};
    e.score = 0.87345f;
    // Without an end, a text or picture names, "end" and "pictures" are null, while "text" and
    // "text_prob" are left out altogether.
    EXPECT_EQ(event_document(e, "gate-1", nullptr),
              R"({"type":"new","camera":"gate-1","track":42,"start":"2026-12-17T05:00:00.125Z",)"
              R"("end":null,"time":"2026-12-17T05:00:01.500Z","box":{"x":321,"y":260,"w":96,)"
              R"("h":31},"score":0.873,"pictures":null})");
    // The same event goes on as an end, so start, time, box and score must read as before; only
    // the end, the text with its probability and the picture names are added.
    e.kind = TrackEventKind::end;
    e.end = 1797483605.25;
    e.text = "AB123CD";
    e.text_prob = 0.9123f;
    const EventPictureNames names{"a-crop.jpg", "a-frame.jpg"};
    EXPECT_EQ(event_document(e, "gate-1", &names),
              R"({"type":"end","camera":"gate-1","track":42,"start":"2026-12-17T05:00:00.125Z",)"
              R"("end":"2026-12-17T05:00:05.250Z","time":"2026-12-17T05:00:01.500Z","box":{"x":321,)"
              R"("y":260,"w":96,"h":31},"score":0.873,"text":"AB123CD","text_prob":0.912,)"
              R"("pictures":{"crop":"a-crop.jpg","frame":"a-frame.jpg"}})");
}

}  // namespace
