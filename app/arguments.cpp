#include "app/arguments.h"

#include <cstdlib>

int kpx_max_freq = 2;
int kpxai_freq = 2;

void read_arguments(int argc, char** argv) {
    // No value is validated here: the driver and the model runtime decide what they accept.
    if (argc >= 2) {
        kpx_max_freq = static_cast<int>(strtol(argv[1], nullptr, 10));
        kpxai_freq = 2;
    }
    if (argc >= 3) kpxai_freq = static_cast<int>(strtol(argv[2], nullptr, 10));
}
