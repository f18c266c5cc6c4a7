// Running figures of the pipeline for the operators' endpoints: counters that the pipeline threads
// bump (atomics, no lock), the recent stage times (a fixed ring under a short lock, never held
// across I/O) and the last error. The application hands them to the server, which reads them when
// a client asks.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "io/pipeline_figures.h"

class RunStats : public PipelineFigures {
public:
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
    // How the previous run ended, set once at start-up.
    void setPreviousEnd(const PreviousEnd& end);
    void eventMade() { events.fetch_add(1, std::memory_order_relaxed); }
    void eventDropped() { events_dropped.fetch_add(1, std::memory_order_relaxed); }
    void eventPictureFailed() { event_picture_errors.fetch_add(1, std::memory_order_relaxed); }
    void setBrokerLink(BrokerLink link) { broker.store(link, std::memory_order_relaxed); }
    // The model's directory and input shape, set once at start-up.
    void setModel(const std::string& directory, const std::vector<int64_t>& input_shape);

    RunCounters counters() const override;
    StageSummary stages(Clock::time_point now) const override;
    LastError lastError() const override;
    PreviousEnd previousEnd() const override;
    std::string modelDirectory() const override;
    std::vector<int64_t> modelInputShape() const override;
    double uptimeSeconds(Clock::time_point now) const override;

private:
    struct Sample {
        Clock::time_point when;
        double pre, inf, post;
    };
    static constexpr size_t ring_size = 2048;  // a minute at more than 30 cycles per second

    const Clock::time_point started;
    std::atomic<uint64_t> captured{0}, analysed{0}, presented{0}, dropped{0}, detections{0},
        errors{0}, plate_reads{0}, plates_read{0}, events{0}, events_dropped{0},
        event_picture_errors{0};
    std::atomic<BrokerLink> broker{BrokerLink::off};

    mutable std::mutex samples_mtx;  // guards the ring and the stage totals
    std::array<Sample, ring_size> ring{};
    size_t ring_next = 0;
    size_t ring_filled = 0;
    double sum_pre = 0, sum_inf = 0, sum_post = 0;
    uint64_t cycles = 0;  // cycles in the totals above

    mutable std::mutex info_mtx;  // guards the last error, the previous end and the model's description
    LastError last_error;
    PreviousEnd previous_end;
    std::string model_directory;
    std::vector<int64_t> model_input_shape;
};

// The process-wide figures.
extern RunStats g_stats;
