/*
 * Turns the raw text and messages of a finished run into figures for its measuring window. Latency
 * is found in two independent ways: measure_cycle_latency joins a log cycle to its document by
 * equal stage times and to its frame by delivery time, while measure_latency goes by how well the
 * boxes overlap the plates. Arrival, frame and log times are compared in monotonic microseconds,
 * so parse_log first moves the log's wall-clock stamps onto that clock. measure_cycle_latency
 * needs its lists in time order. No state is kept between calls.
 */
#include "pipeline_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

using nlohmann::json;

// "[2024-05-01 12:00:00.123] ..." in local time, as microseconds since the epoch; -1 if absent.
int64_t log_stamp_us(const std::string& line) {
    tm local{};
    int millis = 0;
    if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d.%d]", &local.tm_year, &local.tm_mon,
                    &local.tm_mday, &local.tm_hour, &local.tm_min, &local.tm_sec, &millis) != 7)
        return -1;
    // tm counts years from 1900 and months from 0, so May 2024 becomes 124 and 4; -1 lets mktime
    // work out daylight saving. The fraction is read as a plain integer and so needs all three
    // digits: .5 would count as 5 ms.
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    local.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&local)) * 1000000 + millis * 1000;
}

// The number after `key` in the line, when the line holds the key.
bool value_after(const std::string& line, const char* key, double& value) {
    const size_t at = line.find(key);
    if (at == std::string::npos) return false;
    value = std::strtod(line.c_str() + at + std::char_traits<char>::length(key), nullptr);
    return true;
}

// How well a set of boxes fits a frame's plates: pairs taken greedily by overlap, the sum of
// their overlaps divided by the larger count, so that a missing or extra box costs.
double fit(const std::vector<PlateBox>& boxes, const std::vector<PlateBox>& plates) {
    if (boxes.empty() || plates.empty()) return 0;
    double sum = 0;
    for (const float overlap : paired_overlaps(boxes, plates)) sum += overlap;
    // Overlaps of 0.9 and 0.6 for two boxes against three plates give 1.5 / 3 = 0.5.
    return sum / static_cast<double>(std::max(boxes.size(), plates.size()));
}

// Median distance a plate centre moves between consecutive frames, passages that start over
// (a jump of more than 50 pixels) left out.
double median_motion(const std::vector<TruthFrame>& truth) {
    std::vector<double> moves;
    for (size_t i = 1; i < truth.size(); ++i) {
        // Across a gap in the sequence a plate has moved for more than one frame period, which
        // would inflate the median.
        if (truth[i].sequence != truth[i - 1].sequence + 1) continue;
        for (const PlateBox& p : truth[i].plates) {
            double nearest = 1e9;
            for (const PlateBox& q : truth[i - 1].plates)
                nearest = std::min(nearest, std::hypot(double{p.x - q.x}, double{p.y - q.y}));
            if (nearest < 50) moves.push_back(nearest);
        }
    }
    return percentile(moves, 50);
}

}  // namespace

std::vector<CycleTimes> parse_log(const std::string& text, int64_t realtime_minus_monotonic_us) {
    std::vector<CycleTimes> cycles;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        double value = 0;
        // The total line opens a cycle and the stage lines after it fill in that cycle, so stage
        // lines before the first total are dropped and a stage not logged stays 0.
        if (value_after(line, "Total AI Time  : ", value)) {
            const int64_t stamp = log_stamp_us(line);
            if (stamp < 0) continue;
            cycles.push_back({stamp - realtime_minus_monotonic_us, value, 0, 0, 0});
        } else if (cycles.empty()) {
            continue;
        } else if (value_after(line, "PreProcess     : ", value)) {
            cycles.back().pre_ms = value;
        } else if (value_after(line, "Inference      : ", value)) {
            cycles.back().inf_ms = value;
        } else if (value_after(line, "PostProcess: ", value)) {
            cycles.back().post_ms = value;
        }
    }
    return cycles;
}

std::vector<DocumentBoxes> parse_documents(const std::vector<ReceivedText>& documents,
                                           size_t& bad) {
    std::vector<DocumentBoxes> parsed;
    bad = 0;
    for (const ReceivedText& d : documents) {
        const json document = json::parse(d.text, nullptr, false);
        if (document.is_discarded() || !document.contains("boxes")) {
            ++bad;
            continue;
        }
        const json& times = document.value("time_ms", json::object());
        // A missing inference or post-processing time becomes -1, which cannot match a logged time
        // of 0 or more in measure_cycle_latency.
        parsed.push_back({d.time_us, boxes_of(document.at("boxes")), times.value("pre", -1.0),
                          times.value("inf", -1.0), times.value("post", -1.0)});
    }
    return parsed;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Nearest rank, without interpolation: five values at p = 50 give rank ceil(2.5) = 3, index 2;
    // four give rank 2, the lower of the middle pair.
    const double rank = std::ceil(p / 100 * static_cast<double>(values.size()));
    const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return values[std::min(index, values.size() - 1)];
}

std::string median_and_range(const std::vector<double>& values) {
    if (values.empty()) return "-";
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", percentile(values, 50), *low, *high);
    return text;
}

size_t distinct_pictures_in_window(const PipelineRecord& record) {
    size_t distinct = 0, previous = 0;
    bool first = true;
    for (const ReceivedFrame& f : record.frames) {
        if (f.time_us < record.window_start_us || f.time_us > record.window_end_us) continue;
        // Counts changes, not different hashes: A A B A gives 3. The flag makes the first frame in
        // the window count whatever its hash.
        if (first || f.hash != previous) ++distinct;
        previous = f.hash;
        first = false;
    }
    return distinct;
}

std::vector<CycleTimes> cycles_in_window(const PipelineRecord& record) {
    std::vector<CycleTimes> inside;
    for (const CycleTimes& c : parse_log(record.log_text, record.realtime_minus_monotonic_us))
        if (c.time_us >= record.window_start_us && c.time_us <= record.window_end_us)
            inside.push_back(c);
    return inside;
}

CycleLatency measure_cycle_latency(const std::vector<TruthFrame>& truth,
                                   const std::vector<CycleTimes>& cycles,
                                   const std::vector<DocumentBoxes>& documents, int64_t from_us,
                                   int64_t to_us) {
    // Log stamps are whole milliseconds, cut off: the line was written within the next one.
    constexpr int64_t STAMP_SLACK_US = 1000;
    // The analysed frame was delivered just before its cycle began (the capture thread hands it
    // over at once); the next frame comes a frame period later, so a few milliseconds of
    // tolerance cannot pick it.
    constexpr int64_t FRAME_TOLERANCE_US = 3000;
    // 12.34 and 12.3 agree, 12.4 and 12.3 do not, so a time rounded to one decimal still matches
    // its finer original.
    auto same = [](double a, double b) { return std::fabs(a - b) < 0.051; };
    CycleLatency result;
    size_t next_document = 0;
    for (const CycleTimes& c : cycles) {
        if (c.time_us < from_us || c.time_us > to_us) continue;
        ++result.cycles;
        // Half the slack puts the estimate in the middle of the possible millisecond, at most 0.5
        // ms off. A stamp of 5,000,000 and a total of 40 ms give an end of 5,000,500 and a start
        // of 4,960,500, so frames delivered up to 4,963,500 qualify below.
        const int64_t end_us = c.time_us + STAMP_SLACK_US / 2;
        const int64_t start_us = end_us - static_cast<int64_t>(c.total_ms * 1000);
        const TruthFrame* frame = nullptr;
        for (const TruthFrame& f : truth)
            if (f.delivered_us <= start_us + FRAME_TOLERANCE_US) frame = &f;
        const DocumentBoxes* document = nullptr;
        // Documents that arrived before the stamp, slack included, cannot carry this cycle's
        // result. The cursor only moves forward, so cycles must ascend in time; the search below
        // has its own index and leaves the cursor in place.
        while (next_document < documents.size() &&
               documents[next_document].time_us < c.time_us - STAMP_SLACK_US)
            ++next_document;
        for (size_t i = next_document; i < documents.size(); ++i) {
            const DocumentBoxes& d = documents[i];
            if (d.time_us > end_us + 2'000'000) break;
            // The next cycle's pre-processing time replaces this one's early; its inference
            // time and its detections come later, together with its post-processing time.
            if (same(d.inf_ms, c.inf_ms) && same(d.post_ms, c.post_ms)) {
                document = &d;
                break;
            }
        }
        if (frame == nullptr || document == nullptr) continue;
        ++result.matched;
        // The three figures fit together: latency is to_analysis plus the cycle's total plus
        // to_document. With the numbers above, a frame stamped 4,930,000 and a document at
        // 5,002,500 give 30.5 + 40 + 2 = 72.5 ms.
        result.latency_ms.push_back(static_cast<double>(document->time_us - frame->timestamp_us) /
                                    1000.0);
        result.to_analysis_ms.push_back(static_cast<double>(start_us - frame->timestamp_us) /
                                        1000.0);
        result.to_document_ms.push_back(static_cast<double>(document->time_us - end_us) / 1000.0);
    }
    return result;
}

LatencyResult measure_latency(const std::vector<TruthFrame>& truth,
                              const std::vector<DocumentBoxes>& documents, int64_t from_us,
                              int64_t to_us) {
    LatencyResult result;
    std::vector<double> fits;
    const std::vector<PlateBox>* previous = nullptr;
    for (const DocumentBoxes& d : documents) {
        const bool changed = previous == nullptr || !same_boxes(*previous, d.boxes);
        // Updated before the window check, so boxes first seen before the window and merely
        // repeated inside it are not taken for a new detection.
        previous = &d.boxes;
        if (!changed || d.time_us < from_us || d.time_us > to_us) continue;
        ++result.new_detections;
        if (d.boxes.empty()) {
            ++result.empty;
            continue;
        }
        // Candidates: the frames of the last three seconds before the document arrived.
        double best = 0;
        const TruthFrame* best_frame = nullptr;
        for (const TruthFrame& f : truth) {
            if (f.timestamp_us > d.time_us || f.timestamp_us < d.time_us - 3'000'000) continue;
            const double score = fit(d.boxes, f.plates);
            // Strictly greater, so of equally good frames the first in the list is kept and a
            // frame without overlap is not chosen.
            if (score > best) {
                best = score;
                best_frame = &f;
            }
        }
        if (best_frame == nullptr || best < 0.5) continue;
        ++result.matched;
        fits.push_back(best);
        result.latency_ms.push_back(static_cast<double>(d.time_us - best_frame->timestamp_us) /
                                    1000.0);
    }
    // Only accepted fits count, so this is at least 0.5, or 0 when nothing matched. The motion
    // figure below covers the whole truth list, not just the window.
    result.median_match_iou = percentile(fits, 50);
    result.median_motion_px = median_motion(truth);
    return result;
}
