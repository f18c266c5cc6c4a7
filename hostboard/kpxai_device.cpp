/*
 * Answers ioctl calls on the simulated accelerator. install_kpxai_node registers a factory that
 * makes a new handle on each call, so a frequency factor belongs to one handle. A request passes
 * three gates in order (known code, injected fault, non-null argument) before the switch acts on
 * it. Failures follow the system call convention: -1 with the reason in errno.
 */
#include "hostboard/kpxai_device.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "hostboard/faults.h"
#include "hostboard/nodes.h"
#include "hostboard/phys_mem.h"
#include "runtime/kpxai_driver.h"

namespace hostboard {

const char* kpxai_request_name(unsigned long request) {
    switch (request) {
        case KPXAI_ASSIGN:
            return "KPXAI_ASSIGN";
        case KPXAI_START:
            return "KPXAI_START";
        case KPXAI_GET_STATUS:
            return "KPXAI_GET_STATUS";
        case KPXAI_ASSIGN_PARAM:
            return "KPXAI_ASSIGN_PARAM";
        case KPXAI_GET_MEMORY_AREA:
            return "KPXAI_GET_MEMORY_AREA";
        case KPXAI_SET_MAX_FREQ:
            return "KPXAI_SET_MAX_FREQ";
        case KPXAI_SET_ADRCONV:
            return "KPXAI_SET_ADRCONV";
        default:
            return nullptr;
    }
}

KpxaiHandle::KpxaiHandle(Readiness readiness) : readiness_(readiness) {}

int KpxaiHandle::ioctl(unsigned long request, void* arg) {
    const char* name = kpxai_request_name(request);
    if (name == nullptr) {
        errno = ENOTTY;
        return -1;
    }
    // Checked before arg, so an injected fault decides errno even when arg is null.
    if (const int err = request_fault(name)) {
        errno = err;
        return -1;
    }
    if (arg == nullptr) {
        errno = EFAULT;
        return -1;
    }
    switch (request) {
        case KPXAI_GET_MEMORY_AREA: {
            kpxai_data area{ACCEL_AREA_BASE, ACCEL_AREA_SIZE};
            // Only the address is zeroed; the size is still reported in full.
            if (fault_active("memarea=zero")) area.address = 0;
            std::memcpy(arg, &area, sizeof area);
            return 0;
        }
        case KPXAI_SET_MAX_FREQ: {
            uint32_t factor = 0;
            std::memcpy(&factor, arg, sizeof factor);
            // Both bounds are inclusive: 1 and 8 pass, while 0 and 9 fail and leave max_freq_
            // unchanged.
            if (factor < KPXAI_MIN_FREQ_FACTOR || factor > KPXAI_MAX_FREQ_FACTOR) {
                errno = EINVAL;
                return -1;
            }
            max_freq_ = factor;
            return 0;
        }
        // Named requests without a case, such as KPXAI_START, get ENOTTY only here, after the
        // fault and null checks.
        default:
            errno = ENOTTY;
            return -1;
    }
}

void install_kpxai_node() {
    const char* setting = std::getenv("HOSTBOARD_KPXAI");
    // The null test must come first, because building a std::string from a null pointer is
    // undefined.
    if (setting != nullptr && std::string(setting) == "absent") return;
    register_node(KPXAI_DEVICE_PATH,
                  [](Readiness readiness) { return std::make_unique<KpxaiHandle>(readiness); });
}

}  // namespace hostboard
