// The due times of the service thread's passes on a fixed grid: a pass that starts late (a busy
// thread) shortens the wait before the next one, so that the passes keep their rate instead of
// every late start pushing all later ones back.
#pragma once

#include <chrono>

class PassSchedule {
public:
    using Clock = std::chrono::steady_clock;

    // The wait from `now`, the start of a pass, to the next pass, due a period after this one was
    // due. The first call starts the grid; a pass a whole period or more late starts a new grid
    // from now rather than catching up with a burst of passes.
    Clock::duration next(Clock::time_point now, Clock::duration period);

private:
    Clock::time_point due{};
    bool started = false;
};
