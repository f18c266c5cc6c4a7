/*
 * Turns the tracker's per-cycle lists into events by comparing each track with the state
 * remembered under its id. A live track gets a state on first sight, and that state collects the
 * best picture even before the track is announced. Events are built in one place, which also
 * records what has been sent, so an unchanged text or picture is not sent twice.
 */
#include "app/track_events.h"

TrackEvent TrackEvents::event_of(TrackEventKind kind, const Track& track, State& state) {
    TrackEvent e;
    e.kind = kind;
    e.track = track.id;
    e.start = track.first_wall;
    e.end = kind == TrackEventKind::end ? track.last_wall : 0;
    e.time = track.last_wall;
    e.box = track.best_box;
    e.score = track.best_prob;
    const PlateLabel label = PlateTracker::label_of(track);
    e.text = label.text;
    e.text_prob = label.text_prob;
    // The event shares the picture's bytes instead of copying them, and the flag holds it back
    // until a better one replaces it.
    if (state.picture && !state.picture_sent) {
        e.picture = state.picture;
        e.picture_box = state.picture_box;
        e.picture_time = state.picture_time;
        state.picture_sent = true;
    }
    state.text = label.text;
    return e;
}

std::vector<TrackEvent> TrackEvents::cycle(const std::vector<Track>& live,
                                           const std::vector<Track>& ended,
                                           const uint8_t* picture, size_t picture_bytes) {
    std::vector<TrackEvent> events;
    for (const Track& track : ended) {
        const auto found = states_.find(track.id);
        // A track with no state has nothing to end; one never announced is dropped silently.
        if (found == states_.end()) continue;
        if (found->second.announced)
            events.push_back(event_of(TrackEventKind::end, track, found->second));
        states_.erase(found);
    }
    for (const Track& track : live) {
        State& state = states_[track.id];
        // The tracker moves a track's best box to the latest match when that one scored higher:
        // the cycle's picture then shows the best view.
        if (track.matched_now && track.best_prob > state.best_prob && picture != nullptr) {
            state.best_prob = track.best_prob;
            // A fresh vector each time, so events still holding the previous picture keep it
            // unchanged.
            state.picture = std::make_shared<const std::vector<uint8_t>>(picture,
                                                                         picture + picture_bytes);
            state.picture_box = track.best_box;
            state.picture_time = track.last_wall;
            state.picture_sent = false;
        }
        if (!state.announced) {
            if (track.frames < CONFIRM_CYCLES) continue;
            state.announced = true;
            events.push_back(event_of(TrackEventKind::new_track, track, state));
            // The first event already carries the current text, so no update follows in the same
            // cycle.
            continue;
        }
        const PlateLabel label = PlateTracker::label_of(track);
        // An empty text is not reported and the old one stays remembered: AB, empty, AB gives no
        // update.
        if (!label.text.empty() && label.text != state.text)
            events.push_back(event_of(TrackEventKind::update, track, state));
    }
    return events;
}
