// Reading the plates of the live tracks in the inference cycle: a bounded number of crops per
// cycle, the tracks still without a confident text and the sharpest views (the larger and better
// focused ones) first, each reading added to its track's votes; and the log line of every ended
// track.
#pragma once

#include <cstdint>
#include <vector>

#include "app/plate_reader.h"
#include "postproc/plate_tracker.h"

// Crops read per inference cycle at most, so that reading keeps its share of the cycle small.
constexpr int MAX_READS_PER_CYCLE = 2;
// Plates narrower than this (camera pixels) are not read: their characters are too small.
constexpr float MIN_READ_WIDTH = 30.0f;
// A track read this often with a confident text is not read again.
constexpr int ENOUGH_READINGS = 6;

// A live track's view that may be read in this cycle: the reader's crop of it (empty when its
// box lies outside the picture) and how sharp that crop is (crop_sharpness: larger and better
// focused views give sharper crops).
struct ReadCandidate {
    Track* track;
    std::vector<float> crop;
    float sharpness;
};

// Orders the views to read: tracks without a confident text first, then the less often read,
// then the sharper views.
void order_read_candidates(std::vector<ReadCandidate>& candidates);

// Reads up to MAX_READS_PER_CYCLE of the tracks matched in the latest cycle from the cycle's
// 640x480 YUYV picture, in the order above. Model runtime errors pass to the caller.
void read_track_plates(PlateReader& reader, PlateTracker& tracker, const uint8_t* yuyv);

// One log line per ended track (id, first and last time, frames seen, text and its probability),
// counted on the operators' pages when its text was read.
void log_ended_tracks(const std::vector<Track>& ended);
