// Timing for the picture benchmarks. Candidates are timed in interleaved rounds, one run each
// per round, so that load from other processes falls on all of them alike.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct Candidate {
    std::string name;
    std::function<void()> run;
    std::vector<double> times_us;

    double median() const {
        std::vector<double> t = times_us;
        std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
        return t[t.size() / 2];
    }
    double best() const { return *std::min_element(times_us.begin(), times_us.end()); }
};

inline void time_interleaved(std::vector<Candidate>& candidates, int rounds) {
    for (int warm = 0; warm < 3; ++warm)
        for (Candidate& c : candidates) c.run();
    for (int r = 0; r < rounds; ++r)
        for (Candidate& c : candidates) {
            const auto start = std::chrono::steady_clock::now();
            c.run();
            c.times_us.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count());
        }
}
