#include "postproc/plate_tracker.h"

#include <algorithm>
#include <cmath>

namespace {

// Least overlap of a detection with a track's predicted box for a match; below it, a detection
// whose centre lies within MAX_SHIFT of the predicted box's width, of a similar size, still
// matches (a small plate that moved by more than its width between two analysed frames), unless
// the track's motion is settled and it was seen in the cycle before: its prediction is then good
// to a fraction of its size, and a box that far from it is another plate (a vehicle that came
// into view as the one before it left).
constexpr float MIN_IOU = 0.1f;
constexpr float MAX_SHIFT = 0.7f;
// A plate's size changes little between two analysed frames.
constexpr float MAX_SIZE_RATIO = 1.4f;
// A moving plate does not turn back by more than this share of its width between two analysed
// frames: a box there is another plate that appeared where this one left (vehicles following
// each other through one place).
constexpr float MAX_TURN_BACK = 0.25f;

Box predicted(const Track& track, double now) {
    const float dt = static_cast<float>(now - track.last_seen);
    return {track.box.x + track.vx * dt, track.box.y + track.vy * dt, track.box.w, track.box.h};
}

float size_ratio(float a, float b) { return std::max(a, b) / std::max(1e-3f, std::min(a, b)); }

// Whether the track has been matched often enough for its velocity to be known.
bool settled(const Track& track) { return track.frames >= 3; }

// Whether the step from the track's box to `seen` turns back against its motion.
bool turns_back(const Track& track, const Box& seen) {
    if (!settled(track)) return false;
    const float dx = seen.x - track.box.x, dy = seen.y - track.box.y;
    const float speed = std::hypot(track.vx, track.vy);
    if (speed <= 0) return false;
    const float along = (dx * track.vx + dy * track.vy) / speed;
    return along < -MAX_TURN_BACK * track.box.w;
}

// How well a detection fits a track and its predicted box: above 1 for overlapping boxes
// (1 + IoU), below 1 for nearby boxes (closer is better), 0 for no match. Either way the sizes
// must agree and the step must not turn back.
float fit(const Track& track, const Box& guess, const Box& seen) {
    if (size_ratio(guess.w, seen.w) > MAX_SIZE_RATIO ||
        size_ratio(guess.h, seen.h) > MAX_SIZE_RATIO || turns_back(track, seen))
        return 0.0f;
    const float iou = box_iou(guess, seen);
    if (iou >= MIN_IOU) return 1.0f + iou;
    // While the pairs are scored, matched_now still tells whether the cycle before matched it.
    if (settled(track) && track.matched_now) return 0.0f;
    const float shift = std::hypot(guess.x - seen.x, guess.y - seen.y) / std::max(1e-3f, guess.w);
    return shift < MAX_SHIFT ? 1.0f - shift / MAX_SHIFT : 0.0f;
}

struct Pair {
    float fit;
    size_t track;
    size_t entry;
};

}  // namespace

PlateLabel PlateTracker::label_of(const Track& track) {
    PlateLabel label;
    label.track = track.id;
    if (track.votes.best_prob() >= TEXT_THRESHOLD) {
        label.text = track.votes.best_text();
        label.text_prob = track.votes.best_prob();
    }
    return label;
}

std::vector<PlateLabel> PlateTracker::update(const std::vector<detection>& list, double now,
                                             double wall) {
    // Every candidate pair, best fits first; each track and each detection is taken once.
    std::vector<Pair> pairs;
    for (size_t t = 0; t < live_.size(); ++t) {
        const Box guess = predicted(live_[t], now);
        for (size_t e = 0; e < list.size(); ++e) {
            if (list[e].prob == 0.0f) continue;
            const float f = fit(live_[t], guess, list[e].bbox);
            if (f > 0.0f) pairs.push_back({f, t, e});
        }
    }
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Pair& a, const Pair& b) { return a.fit > b.fit; });
    std::vector<int> entry_track(list.size(), -1);
    for (Track& track : live_) {
        track.matched_now = false;
        track.detection = -1;
    }
    for (const Pair& p : pairs) {
        if (live_[p.track].matched_now || entry_track[p.entry] >= 0) continue;
        Track& track = live_[p.track];
        const Box& seen = list[p.entry].bbox;
        const float dt = static_cast<float>(now - track.last_seen);
        if (dt > 0) {
            // Measured velocity, smoothed after the first step.
            const float mx = (seen.x - track.box.x) / dt, my = (seen.y - track.box.y) / dt;
            const bool first_step = track.frames == 1;
            track.vx = first_step ? mx : 0.5f * (track.vx + mx);
            track.vy = first_step ? my : 0.5f * (track.vy + my);
        }
        track.box = seen;
        track.last_seen = now;
        track.last_wall = wall;
        ++track.frames;
        track.matched_now = true;
        track.detection = static_cast<int>(p.entry);
        if (list[p.entry].prob > track.best_prob) {
            track.best_prob = list[p.entry].prob;
            track.best_box = seen;
        }
        entry_track[p.entry] = static_cast<int>(p.track);
    }

    // Tracks missed for too long end; unmatched detections start new tracks.
    for (size_t t = 0; t < live_.size();) {
        if (!live_[t].matched_now && now - live_[t].last_seen > MAX_MISSED_S) {
            ended_.push_back(std::move(live_[t]));
            live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(t));
            for (int& index : entry_track)
                if (index > static_cast<int>(t)) --index;
        } else {
            ++t;
        }
    }
    for (size_t e = 0; e < list.size(); ++e) {
        if (list[e].prob == 0.0f || entry_track[e] >= 0) continue;
        Track track;
        track.id = next_id_++;
        track.box = track.best_box = list[e].bbox;
        track.best_prob = list[e].prob;
        track.first_seen = track.last_seen = now;
        track.first_wall = track.last_wall = wall;
        track.frames = 1;
        track.matched_now = true;
        track.detection = static_cast<int>(e);
        live_.push_back(std::move(track));
        entry_track[e] = static_cast<int>(live_.size() - 1);
    }

    std::vector<PlateLabel> labels(list.size());
    for (size_t e = 0; e < list.size(); ++e) {
        if (entry_track[e] >= 0) labels[e] = label_of(live_[static_cast<size_t>(entry_track[e])]);
    }
    return labels;
}

std::vector<Track> PlateTracker::take_ended() {
    std::vector<Track> ended;
    ended.swap(ended_);
    return ended;
}

void PlateTracker::end_all() {
    for (Track& track : live_) ended_.push_back(std::move(track));
    live_.clear();
}
