/*
 * Asks the driver for the accelerator's memory area, then sets the frequency limit; the address is
 * returned only when both requests succeed.
 */
#include "app/kpxai_init.h"

#include <cerrno>
#include <cstdio>

#include "app/arguments.h"
#include "platform/devio.h"
#include "runtime/kpxai_driver.h"

uint64_t init_kpxai(int fd) {
    kpxai_data area{};
    errno = 0;
    if (devio::ioctl(fd, KPXAI_GET_MEMORY_AREA, &area) != 0) {
        fprintf(stderr, "[ERROR] Failed to get KPX-AI Memory Area : errno=%d\n", errno);
        fflush(stderr);
        return 0;
    }
    // Zero is this function's failure value, so an area at address 0 cannot be reported as a
    // success.
    if (area.address == 0) return 0;

    uint32_t max_freq = static_cast<uint32_t>(kpx_max_freq);
    errno = 0;
    if (devio::ioctl(fd, KPXAI_SET_MAX_FREQ, &max_freq) != 0) {
        fprintf(stderr, "[ERROR] Failed to set KPX Max Frequency : errno=%d\n", errno);
        return 0;
    }
    return area.address;
}
