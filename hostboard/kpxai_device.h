// The simulated accelerator device "/dev/kpxai0": one handle per open, answering the driver's
// requests. Maximum-frequency factors from 1 to 8 are accepted; others fail with EINVAL.
#pragma once

#include <cstdint>

#include "hostboard/device_node.h"

namespace hostboard {

constexpr uint32_t KPXAI_MIN_FREQ_FACTOR = 1;
constexpr uint32_t KPXAI_MAX_FREQ_FACTOR = 8;

class KpxaiHandle : public DeviceHandle {
  public:
    explicit KpxaiHandle(Readiness readiness);
    int ioctl(unsigned long request, void* arg) override;

  private:
    Readiness readiness_;
    uint32_t max_freq_ = 0;
};

// Name of a request code as HOSTBOARD_FAULTS spells it, or nullptr when unknown.
const char* kpxai_request_name(unsigned long request);

}  // namespace hostboard
