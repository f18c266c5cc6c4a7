#include "io/pass_schedule.h"

PassSchedule::Clock::duration PassSchedule::next(Clock::time_point now, Clock::duration period) {
    if (!started || now >= due + period) {
        started = true;
        due = now;
    }
    due += period;
    return due - now;
}
