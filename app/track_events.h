// Detection events of the plate tracks: `new` once a track has been matched in CONFIRM_CYCLES
// cycles, `update` when the text it shows first appears or changes, `end` when it ends (only for
// tracks that had their `new`). Each track keeps the camera picture of its best detection, which
// goes with its next event for the event pictures. Used by the inference thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "postproc/plate_tracker.h"

enum class TrackEventKind { new_track, update, end };

struct TrackEvent {
    TrackEventKind kind = TrackEventKind::new_track;
    uint64_t track = 0;
    double start = 0;  // wall-clock seconds (UTC) of the track's first match
    double end = 0;    // and of its last one, for an `end`; 0 otherwise
    double time = 0;   // when the event happened: the latest match of the track
    Box box{};         // the track's best box (camera pixels, centre and size) and its score
    float score = 0;
    std::string text;  // the text the track shows, empty until read
    float text_prob = 0;
    // The camera picture (640x480 YUYV) of the best detection when it changed since the track's
    // last event; nullptr otherwise. picture_box and picture_time are the detection's.
    std::shared_ptr<const std::vector<uint8_t>> picture;
    Box picture_box{};
    double picture_time = 0;
};

class TrackEvents {
  public:
    // Cycles in which a track must have been matched before its `new`.
    static constexpr int CONFIRM_CYCLES = 3;

    // After each inference cycle: the live tracks, the tracks that ended in it, and the cycle's
    // camera picture of `picture_bytes` bytes (nullptr when there is none). Returns the cycle's
    // events in order: ends first, then news and updates.
    std::vector<TrackEvent> cycle(const std::vector<Track>& live, const std::vector<Track>& ended,
                                  const uint8_t* picture, size_t picture_bytes);

  private:
    struct State {
        bool announced = false;
        std::string text;  // the text of its last event
        float best_prob = -1;
        std::shared_ptr<const std::vector<uint8_t>> picture;
        Box picture_box{};
        double picture_time = 0;
        bool picture_sent = false;
    };
    static TrackEvent event_of(TrackEventKind kind, const Track& track, State& state);

    std::map<uint64_t, State> states_;
};
