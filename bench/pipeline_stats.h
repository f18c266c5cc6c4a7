// Reading what one pipeline run left behind (camera truth file, log file, received JSON
// documents) and the figures drawn from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline_run.h"
#include "tests/app/scene_truth.h"

// One completed inference cycle: its four time lines.
struct CycleTimes {
    int64_t time_us;  // CLOCK_MONOTONIC of its "Total AI Time" line, to the log's millisecond
    double total_ms, pre_ms, inf_ms, post_ms;
};

struct DocumentBoxes {
    int64_t time_us;
    std::vector<PlateBox> boxes;
    double pre_ms, inf_ms, post_ms;  // its "time_ms"
};

std::vector<CycleTimes> parse_log(const std::string& text, int64_t realtime_minus_monotonic_us);
// Documents that do not parse are left out and counted in `bad`.
std::vector<DocumentBoxes> parse_documents(const std::vector<ReceivedText>& documents, size_t& bad);

// Nearest-rank percentile (p from 0 to 100) of the values; 0 when there are none.
double percentile(std::vector<double> values, double p);
// The median of the values and their range, as "median (min-max)" with two decimals.
std::string median_and_range(const std::vector<double>& values);

// The pictures received within the record's measuring window, a picture repeated back to back
// counted once; and the log's inference cycles within that window.
size_t distinct_pictures_in_window(const PipelineRecord& record);
std::vector<CycleTimes> cycles_in_window(const PipelineRecord& record);

// Latency from a camera frame to the first received JSON document that carries its detections,
// found through the cycles of the log: the cycle's end and length give the start of its
// pre-processing, the frame it analysed is the last one delivered before that, and the first
// document after the cycle's end with the cycle's inference and post-processing times carries
// its detections.
struct CycleLatency {
    size_t cycles = 0;                   // cycles inside the measuring time
    size_t matched = 0;                  // with a frame and a document found
    std::vector<double> latency_ms;      // document arrival - frame time stamp
    std::vector<double> to_analysis_ms;  // start of pre-processing - frame time stamp
    std::vector<double> to_document_ms;  // document arrival - end of the cycle
};

CycleLatency measure_cycle_latency(const std::vector<TruthFrame>& truth,
                                   const std::vector<CycleTimes>& cycles,
                                   const std::vector<DocumentBoxes>& documents, int64_t from_us,
                                   int64_t to_us);

// The same latency found through the boxes instead, as a cross-check: a document whose boxes
// differ from the previous document's is matched to the frame whose plates fit them best.
struct LatencyResult {
    size_t new_detections = 0;  // documents whose boxes differ from the previous document's
    size_t empty = 0;           // of those, with no box: no frame can be told from them
    size_t matched = 0;         // of those, matched to a camera frame
    std::vector<double> latency_ms;
    double median_match_iou = 0;  // how well the matched frames' plates fit the boxes
    double median_motion_px = 0;  // plate centre movement from one frame to the next
};

LatencyResult measure_latency(const std::vector<TruthFrame>& truth,
                              const std::vector<DocumentBoxes>& documents, int64_t from_us,
                              int64_t to_us);
