#include "app/arguments.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

int kpx_max_freq = 2;
int kpxai_freq = 2;

namespace {

// A value beyond int's range becomes the nearest int, which the driver refuses like any other
// unusable factor, instead of wrapping round to a usable one.
int to_factor(const char* text) {
    const long value = strtol(text, nullptr, 10);
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

}  // namespace

void read_arguments(int argc, char** argv) {
    // No value is validated here: the driver and the model runtime decide what they accept.
    if (argc >= 2) {
        kpx_max_freq = to_factor(argv[1]);
        kpxai_freq = 2;
    }
    if (argc >= 3) kpxai_freq = to_factor(argv[2]);
}
