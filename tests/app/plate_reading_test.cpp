// Which live tracks' views are read first in a cycle: tracks without a confident text, then the
// less often read, then the sharper views.
#include "app/plate_reading.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct View {
    const char* name;
    float prob;    // of each of its track's readings so far (confident from 0.5)
    int readings;  // readings so far
    float sharpness;
};

TEST(PlateReading, UnsureTracksFirstThenTheLessReadThenTheSharperViews) {
    const struct {
        const char* what;
        std::vector<View> views;
        std::vector<std::string> order;
    } cases[] = {
        {"the sharper of two views never read",
         {{"soft", 0, 0, 0.2f}, {"sharp", 0, 0, 0.6f}},
         {"sharp", "soft"}},
        {"an unsure track before a confident one, however sharp",
         {{"confident", 0.9f, 1, 0.9f}, {"unsure", 0.3f, 2, 0.1f}},
         {"unsure", "confident"}},
        {"the less often read before the sharper",
         {{"read twice", 0.2f, 2, 0.9f}, {"read once", 0.2f, 1, 0.3f}},
         {"read once", "read twice"}},
        {"a view outside the picture last among its equals",
         {{"outside", 0, 0, 0}, {"blurred", 0, 0, 0.05f}, {"sharp", 0.95f, 3, 0.7f}},
         {"blurred", "outside", "sharp"}},
    };
    for (const auto& c : cases) {
        std::vector<Track> tracks;
        tracks.reserve(c.views.size());  // the candidates point into it
        std::vector<ReadCandidate> candidates;
        for (const View& view : c.views) {
            Track& track = tracks.emplace_back();
            for (int i = 0; i < view.readings; ++i)
                track.votes.add(PlateReading{view.name, view.prob, {}});
            candidates.push_back({&track, {}, view.sharpness});
        }
        order_read_candidates(candidates);
        std::vector<std::string> order;
        for (const ReadCandidate& candidate : candidates)
            order.push_back(c.views[candidate.track - tracks.data()].name);
        EXPECT_EQ(order, c.order) << c.what;
    }
}

}  // namespace
