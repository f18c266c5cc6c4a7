// The pipeline's running figures as the operators' pages show them. The application hands the
// WebSocket server a source of them when it starts it; the server reads it on its service thread
// while the pipeline's threads update it, so every reading must be safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// The link to the MQTT broker: none configured, connected, or being retried.
enum class BrokerLink { off, connected, disconnected };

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
    uint64_t events = 0;          // detection events made (new, update, end)
    uint64_t events_dropped = 0;  // events dropped from a full queue
    uint64_t event_picture_errors = 0;  // event pictures that could not be written
    BrokerLink broker = BrokerLink::off;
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

// How the previous run on the same run directory ended, read at start-up.
struct PreviousEnd {
    bool exists = false;    // false on the first start in the run directory
    bool recorded = false;  // false when that run never recorded its end (killed, crashed)
    std::chrono::system_clock::time_point when;
    int status = 0;
    std::string reason;
    uint64_t restarts = 0;  // starts on the run directory after its first
};

class PipelineFigures {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~PipelineFigures() = default;

    virtual RunCounters counters() const = 0;
    virtual StageSummary stages(Clock::time_point now) const = 0;
    virtual LastError lastError() const = 0;
    virtual PreviousEnd previousEnd() const = 0;
    virtual std::string modelDirectory() const = 0;
    virtual std::vector<int64_t> modelInputShape() const = 0;
    virtual double uptimeSeconds(Clock::time_point now) const = 0;
};
