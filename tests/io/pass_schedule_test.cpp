#include "io/pass_schedule.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

TEST(PassSchedule, KeepsTheGridWhenPassesStartLateOrEarly) {
    struct Case {
        const char* name;
        int start_ms;  // when the pass starts, from the first pass
        int wait_ms;   // the wait it gets before the next pass
    };
    // Due times 0, 33, 66, ... while no pass is a whole period late.
    const Case cases[] = {
        {"first pass", 0, 33},
        {"on time", 33, 33},
        {"late by 5", 71, 28},
        {"early by 2", 97, 35},
        {"late by 32", 164, 1},
        {"a whole period late: a new grid", 231, 33},
        {"on the new grid", 264, 33},
    };
    const auto origin = PassSchedule::Clock::time_point{} + std::chrono::hours(1);
    PassSchedule schedule;
    for (const Case& c : cases) {
        EXPECT_EQ(schedule.next(origin + milliseconds(c.start_ms), milliseconds(33)),
                  milliseconds(c.wait_ms))
            << c.name;
    }
}

}  // namespace
