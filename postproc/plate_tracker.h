// Tracks of plates across analysed frames: each cycle's live detections are matched to the
// tracks by their overlap with each track's predicted position; a track keeps its id while its
// plate stays in view and ends once it has been missed for about a second. Ids grow from 1 and
// are never reused within a run. Used by the inference thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "postproc/box.h"
#include "postproc/text_votes.h"

// What the presentation shows of a detection's track, parallel to det (detections.h).
struct PlateLabel {
    uint64_t track = 0;  // 0 for a suppressed entry
    std::string text;    // empty until the track's combined reading is confident
    float text_prob = 0;
};

struct Track {
    uint64_t id = 0;
    Box box{};              // the latest matched box
    float vx = 0, vy = 0;   // centre velocity, pixels per second
    double first_seen = 0;  // monotonic seconds of the first and the latest match
    double last_seen = 0;
    double first_wall = 0;  // the same as wall-clock seconds (UTC), for the log
    double last_wall = 0;
    int frames = 0;         // cycles in which it was matched
    bool matched_now = false;  // matched in the latest cycle
    Box best_box{};         // the box of its most probable detection
    float best_prob = 0;
    TextVotes votes;
    int detection = -1;     // its entry in the latest cycle's list, -1 when missed
};

class PlateTracker {
  public:
    // Seconds a track may go unmatched before it ends.
    static constexpr double MAX_MISSED_S = 1.0;
    // Combined reading probability from which a track's text is shown.
    static constexpr float TEXT_THRESHOLD = 0.5f;

    // Matches the live entries of `list` (prob not 0) of a cycle analysed at `now` (monotonic
    // seconds; `wall` the same instant as UTC seconds) and returns one label per entry of
    // `list`. Tracks missed for longer than MAX_MISSED_S end (see take_ended).
    std::vector<PlateLabel> update(const std::vector<detection>& list, double now, double wall);
    // The tracks that ended since the last call, in the order they ended.
    std::vector<Track> take_ended();
    // Ends every live track (at the end of a run).
    void end_all();
    std::vector<Track>& live() { return live_; }
    // The label the track shows now.
    static PlateLabel label_of(const Track& track);

  private:
    std::vector<Track> live_;
    std::vector<Track> ended_;
    uint64_t next_id_ = 1;
};
