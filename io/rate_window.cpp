/*
 * Keeps timed counter samples in a ring and divides the change since the oldest one by the time
 * between.
 */
#include "io/rate_window.h"

bool RateWindow::due(Clock::time_point now) const {
    if (filled == 0) return true;
    // Adding kept first stops the unsigned index from going below zero: next 0 gives slot 10.
    const Sample& newest = samples[(next + kept - 1) % kept];
    return now - newest.when >= std::chrono::seconds(1);
}

void RateWindow::add(Clock::time_point when, const Values& values) {
    samples[next] = {when, values};
    next = (next + 1) % kept;
    if (filled < kept) ++filled;
}

std::array<double, RateWindow::kinds> RateWindow::rates(Clock::time_point now,
                                                        const Values& values) const {
    std::array<double, kinds> result{};
    if (filled == 0) return result;
    // While the ring fills this is slot 0; once full it is next itself, the slot to be
    // overwritten.
    const Sample& oldest = samples[(next + kept - filled) % kept];
    const double seconds = std::chrono::duration<double>(now - oldest.when).count();
    if (seconds < 0.5) return result;
    for (size_t i = 0; i < kinds; ++i) {
        // A counter never goes back; a value below the sample's is read as no change.
        const uint64_t change = values[i] >= oldest.values[i] ? values[i] - oldest.values[i] : 0;
        result[i] = static_cast<double>(change) / seconds;
    }
    return result;
}
