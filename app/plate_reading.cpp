/*
 * Spends a small reading budget per inference cycle on the live tracks that need it most, and logs
 * tracks once they end. Candidates get their crops cut first and are then ordered, and the first
 * few go through the reader. Each result joins its track's votes, which steer the next cycle's
 * choice and decide whether the ended track's text is logged.
 */
#include "app/plate_reading.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "io/crop_sharpness.h"
#include "io/iso_time.h"
#include "io/plate_crop.h"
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

void order_read_candidates(std::vector<ReadCandidate>& candidates) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const ReadCandidate& a, const ReadCandidate& b) {
                         const bool a_sure = confident(*a.track), b_sure = confident(*b.track);
                         if (a_sure != b_sure) return !a_sure;
                         const int a_reads = a.track->votes.readings();
                         const int b_reads = b.track->votes.readings();
                         // Compared before sharpness, so that one sharp view does not take the
                         // reads while blurred tracks wait.
                         if (a_reads != b_reads) return a_reads < b_reads;
                         return a.sharpness > b.sharpness;
                     });
}

void read_track_plates(PlateReader& reader, PlateTracker& tracker, const uint8_t* yuyv) {
    std::vector<ReadCandidate> candidates;
    for (Track& track : tracker.live()) {
        if (!track.matched_now || track.box.w < MIN_READ_WIDTH) continue;
        // Both conditions are needed to skip: a confident track with 5 readings is still a
        // candidate, and so is an unsure one with 20.
        if (confident(track) && track.votes.readings() >= ENOUGH_READINGS) continue;
        // Points at the tracker's own track, which must stay in place until its vote is added
        // below.
        ReadCandidate candidate{&track, std::vector<float>(READER_INPUT_W * READER_INPUT_H), 0};
        if (PlateReader::cut(yuyv, track.box, candidate.crop.data())) {
            candidate.sharpness = crop_sharpness(candidate.crop.data());
        } else {
            // The emptied crop tells the reading loop to skip the model; sharpness stays 0.
            candidate.crop.clear();
        }
        candidates.push_back(std::move(candidate));
    }
    order_read_candidates(candidates);
    const size_t reads = std::min(candidates.size(), static_cast<size_t>(MAX_READS_PER_CYCLE));
    for (size_t i = 0; i < reads; ++i) {
        const ReadCandidate& candidate = candidates[i];
        // A view outside the picture is a reading of nothing: it lowers the track's probability.
        const PlateReading reading =
            candidate.crop.empty() ? PlateReading{} : reader.read_crop(candidate.crop.data());
        // When read_crop() throws, this track gets no vote, while those added earlier in the cycle
        // remain.
        candidate.track->votes.add(reading);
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
