/*
 * Collects the pipeline's running figures and hands out copies of them. Plain counts are atomics;
 * stage times go into a ring under one mutex, the texts and run information under another, and no
 * method takes both. cycleDone feeds the ring, the lifetime sums and two counters, and stages
 * later copies the recent ring entries out to work out percentiles.
 */
#include "io/run_stats.h"

#include <algorithm>

RunStats g_stats;

namespace {

// Nearest-rank percentile of a sorted, non-empty list.
double percentile(const std::vector<double>& sorted, double fraction) {
    // Adding almost one before the cast rounds the rank up: 5 values at 0.5 give 3.499999, so rank
    // 3, the middle one.
    const size_t rank = static_cast<size_t>(fraction * static_cast<double>(sorted.size()) + 0.999999);
    // The clamp keeps the rank within 1 to size before it becomes an index from 0.
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

void summarise(std::vector<double>& values, StageFigures& figures) {
    // With no recent cycle the percentiles stay as the caller passed them.
    if (values.empty()) return;
    std::sort(values.begin(), values.end());
    figures.median_ms = percentile(values, 0.5);
    figures.p95_ms = percentile(values, 0.95);
}

}  // namespace

RunStats::RunStats() : started(Clock::now()) {}

void RunStats::cycleDone(double pre_ms, double inf_ms, double post_ms, uint64_t live_detections) {
    {
        std::lock_guard lock(samples_mtx);
        ring[ring_next] = {Clock::now(), pre_ms, inf_ms, post_ms};
        ring_next = (ring_next + 1) % ring_size;
        ring_filled = std::min(ring_filled + 1, ring_size);
        // The sums cover the whole run, so a sample overwritten in the ring still counts here.
        sum_pre += pre_ms;
        sum_inf += inf_ms;
        sum_post += post_ms;
        ++cycles;
    }
    // Bumped after the lock is released, so a reader may briefly find the cycle in the stage
    // totals but not yet here.
    detections.fetch_add(live_detections, std::memory_order_relaxed);
    analysed.fetch_add(1, std::memory_order_relaxed);
}

void RunStats::error(const std::string& text) {
    {
        std::lock_guard lock(info_mtx);
        last_error = {text, std::chrono::system_clock::now()};
    }
    errors.fetch_add(1, std::memory_order_relaxed);
}

void RunStats::setPreviousEnd(const PreviousEnd& end) {
    std::lock_guard lock(info_mtx);
    previous_end = end;
}

void RunStats::setModel(const std::string& directory, const std::vector<int64_t>& input_shape) {
    std::lock_guard lock(info_mtx);
    model_directory = directory;
    model_input_shape = input_shape;
}

RunCounters RunStats::counters() const {
    // Each value is loaded on its own, so the set is no snapshot of one moment.
    RunCounters c;
    c.analysed = analysed.load(std::memory_order_relaxed);
    c.captured = captured.load(std::memory_order_relaxed);
    c.presented = presented.load(std::memory_order_relaxed);
    c.dropped = dropped.load(std::memory_order_relaxed);
    c.detections = detections.load(std::memory_order_relaxed);
    c.errors = errors.load(std::memory_order_relaxed);
    c.plate_reads = plate_reads.load(std::memory_order_relaxed);
    c.plates_read = plates_read.load(std::memory_order_relaxed);
    c.events = events.load(std::memory_order_relaxed);
    c.events_dropped = events_dropped.load(std::memory_order_relaxed);
    c.event_picture_errors = event_picture_errors.load(std::memory_order_relaxed);
    c.broker = broker.load(std::memory_order_relaxed);
    return c;
}

StageSummary RunStats::stages(Clock::time_point now) const {
    std::vector<double> pre, inf, post;
    StageSummary summary;
    {
        std::lock_guard lock(samples_mtx);
        pre.reserve(ring_filled);
        inf.reserve(ring_filled);
        post.reserve(ring_filled);
        for (size_t i = 0; i < ring_filled; ++i) {
            const Sample& s = ring[i];
            // Skips instead of stopping, because index order is no longer time order once the ring
            // has wrapped.
            if (now - s.when > stage_window) continue;
            pre.push_back(s.pre);
            inf.push_back(s.inf);
            post.push_back(s.post);
        }
        summary.pre.sum_ms = sum_pre;
        summary.inf.sum_ms = sum_inf;
        summary.post.sum_ms = sum_post;
        summary.pre.count = summary.inf.count = summary.post.count = cycles;
    }
    // Sorting works on the local copies with the lock released, so cycleDone need not wait for it.
    summarise(pre, summary.pre);
    summarise(inf, summary.inf);
    summarise(post, summary.post);
    return summary;
}

LastError RunStats::lastError() const {
    std::lock_guard lock(info_mtx);
    return last_error;
}

PreviousEnd RunStats::previousEnd() const {
    std::lock_guard lock(info_mtx);
    return previous_end;
}

std::string RunStats::modelDirectory() const {
    std::lock_guard lock(info_mtx);
    return model_directory;
}

std::vector<int64_t> RunStats::modelInputShape() const {
    std::lock_guard lock(info_mtx);
    return model_input_shape;
}

double RunStats::uptimeSeconds(Clock::time_point now) const {
    return std::chrono::duration<double>(now - started).count();
}
