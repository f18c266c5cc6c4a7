// Rates per second of a few counters over the last ten seconds or so, from samples taken about once
// a second by one thread (the server's service thread); no locking.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

class RateWindow {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kinds = 3;
    using Values = std::array<uint64_t, kinds>;

    // True when the newest sample is a second old or there is none.
    bool due(Clock::time_point now) const;
    // Keeps the sample; the oldest of more than `kept` samples is forgotten.
    void add(Clock::time_point when, const Values& values);
    // Rates from the oldest kept sample to the current values; 0 while less than half a second
    // lies between them (no sample yet, or just started).
    std::array<double, kinds> rates(Clock::time_point now, const Values& values) const;

private:
    struct Sample {
        Clock::time_point when;
        Values values;
    };
    static constexpr size_t kept = 11;  // ten one-second steps
    std::array<Sample, kept> samples{};
    size_t next = 0;
    size_t filled = 0;
};
