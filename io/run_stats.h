// Running figures of the pipeline for the operators' endpoints: counters that the pipeline threads
// bump (atomics, no lock), the recent stage times (a fixed ring under a short lock, never held
// across I/O) and the last error. The server reads them when a client asks.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Totals since start-up.
struct RunCounters {
    uint64_t captured = 0;    // camera frames dequeued
    uint64_t analysed = 0;    // inference cycles completed
    uint64_t presented = 0;   // annotated pictures published
    uint64_t dropped = 0;     // camera frames that neither consumer took
    uint64_t detections = 0;  // live detections over all cycles
    uint64_t errors = 0;      // errors reported by the pipeline threads
    uint64_t plate_reads = 0;  // plate crops read by the plate reader
    uint64_t plates_read = 0;  // ended tracks whose text was read
};

// Median and 95th percentile of one stage over the recent window, and its totals since start-up.
struct StageFigures {
    double median_ms = 0;
    double p95_ms = 0;
    double sum_ms = 0;
    uint64_t count = 0;
};

struct StageSummary {
    StageFigures pre, inf, post;
};

struct LastError {
    std::string text;  // empty when none happened
    std::chrono::system_clock::time_point when;
};

class RunStats {
public:
    using Clock = std::chrono::steady_clock;
    // Stage times older than this are left out of the percentiles.
    static constexpr std::chrono::seconds stage_window{60};

    RunStats();

    void frameCaptured() { captured.fetch_add(1, std::memory_order_relaxed); }
    void frameDropped() { dropped.fetch_add(1, std::memory_order_relaxed); }
    void framePresented() { presented.fetch_add(1, std::memory_order_relaxed); }
    // One completed inference cycle: its stage times and its number of live detections.
    void cycleDone(double pre_ms, double inf_ms, double post_ms, uint64_t live_detections);
    void error(const std::string& text);
    void plateReadDone() { plate_reads.fetch_add(1, std::memory_order_relaxed); }
    void plateTextFound() { plates_read.fetch_add(1, std::memory_order_relaxed); }
    // The model's directory and input shape, set once at start-up.
    void setModel(const std::string& directory, const std::vector<int64_t>& input_shape);

    RunCounters counters() const;
    StageSummary stages(Clock::time_point now) const;
    LastError lastError() const;
    std::string modelDirectory() const;
    std::vector<int64_t> modelInputShape() const;
    double uptimeSeconds(Clock::time_point now) const;

private:
    struct Sample {
        Clock::time_point when;
        double pre, inf, post;
    };
    static constexpr size_t ring_size = 2048;  // a minute at more than 30 cycles per second

    const Clock::time_point started;
    std::atomic<uint64_t> captured{0}, analysed{0}, presented{0}, dropped{0}, detections{0},
        errors{0}, plate_reads{0}, plates_read{0};

    mutable std::mutex samples_mtx;  // guards the ring and the stage totals
    std::array<Sample, ring_size> ring{};
    size_t ring_next = 0;
    size_t ring_filled = 0;
    double sum_pre = 0, sum_inf = 0, sum_post = 0;
    uint64_t cycles = 0;  // cycles in the totals above

    mutable std::mutex info_mtx;  // guards the last error and the model's description
    LastError last_error;
    std::string model_directory;
    std::vector<int64_t> model_input_shape;
};

// The process-wide figures.
extern RunStats g_stats;
