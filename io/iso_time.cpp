/*
 * Formats a clock time as UTC text from its whole seconds, then appends the millisecond remainder.
 */
#include "io/iso_time.h"

#include <cstdio>
#include <ctime>

std::string iso_time(std::chrono::system_clock::time_point when) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
    const time_t seconds = static_cast<time_t>(ms.count() / 1000);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    const size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // n leaves out the terminating null, so the suffix overwrites it: 1500 ms ends in "01.500Z".
    snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms.count() % 1000));
    return text;
}
