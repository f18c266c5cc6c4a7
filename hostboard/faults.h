// Faults injected into the simulated devices. They come from HOSTBOARD_FAULTS (comma-separated:
// "REQUEST=ERRNO" entries such as "KPXAI_SET_MAX_FREQ=EINVAL", and flags such as "run=timeout",
// "camera=stall", "memarea=zero", "hpal=exhausted") and can be changed by tests at run time.
#pragma once

#include <string>

namespace hostboard {

// errno with which the named request must fail, 0 when it must not.
int request_fault(const std::string& request_name);
// Whether a flag such as "run=timeout" is set.
bool fault_active(const std::string& flag);

// Test controls. An errno of 0 clears the request's fault.
void set_request_fault(const std::string& request_name, int err);
void set_fault(const std::string& flag, bool on);
// Back to what HOSTBOARD_FAULTS says.
void reset_faults();

// errno value for a name such as "EINVAL" or a decimal number; 0 when unknown.
int errno_from_name(const std::string& name);

}  // namespace hostboard
