/*
 * Chooses which live tracks get a plate reading in this cycle, adds each result to the track's
 * votes, and logs tracks once they have ended. The same confidence test affects the reading order,
 * when reading stops and whether an ended track's text is logged.
 */
#include "app/plate_reading.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "io/iso_time.h"
#include "io/run_stats.h"

namespace {

bool confident(const Track& track) {
    return track.votes.best_prob() >= PlateTracker::TEXT_THRESHOLD;
}

// Wall-clock seconds (UTC) as the operators' pages write times.
std::string wall_time(double seconds) {
    using namespace std::chrono;
    return iso_time(system_clock::time_point(duration_cast<system_clock::duration>(
        duration<double>(seconds))));
}

}  // namespace

void read_track_plates(PlateReader& reader, PlateTracker& tracker, const uint8_t* yuyv) {
    // Pointers, so that the votes land in the tracker's own tracks.
    std::vector<Track*> candidates;
    for (Track& track : tracker.live()) {
        if (!track.matched_now || track.box.w < MIN_READ_WIDTH) continue;
        // Both conditions must hold: a track read ten times without a confident text stays a
        // candidate.
        if (confident(track) && track.votes.readings() >= ENOUGH_READINGS) continue;
        candidates.push_back(&track);
    }
    // Tracks without a confident text first, then the less often read, then the larger views.
    std::sort(candidates.begin(), candidates.end(), [](const Track* a, const Track* b) {
        // With A confident, B unconfident after 5 readings and C unconfident after 3, the order is
        // C, B, A, and the limit of 2 leaves A unread in this cycle.
        if (confident(*a) != confident(*b)) return !confident(*a);
        if (a->votes.readings() != b->votes.readings())
            return a->votes.readings() < b->votes.readings();
        return a->box.w * a->box.h > b->box.w * b->box.h;
    });
    const size_t reads = std::min(candidates.size(), static_cast<size_t>(MAX_READS_PER_CYCLE));
    for (size_t i = 0; i < reads; ++i) {
        candidates[i]->votes.add(reader.read(yuyv, candidates[i]->box));
        g_stats.plateReadDone();
    }
}

void log_ended_tracks(const std::vector<Track>& ended) {
    for (const Track& track : ended) {
        const bool read = confident(track);
        if (read) g_stats.plateTextFound();
        spdlog::info(" Track {} : first {} last {}, {} frames, text {} ({})", track.id,
                     wall_time(track.first_wall), wall_time(track.last_wall), track.frames,
                     read ? track.votes.best_text() : "-",
                     read ? track.votes.best_prob() : 0.0f);
    }
}
