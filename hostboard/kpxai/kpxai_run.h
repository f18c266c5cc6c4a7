// One run of the accelerator: the checks a start list must pass and the execution of the
// pre-processing object it names.
#pragma once

#include <optional>
#include <string>

#include "hostboard/kpxai/kpxai_window.h"
#include "runtime/kpxai_driver.h"

namespace hostboard {

// Parameter information handed over with KPXAI_ASSIGN_PARAM and the following write.
struct KpxaiParamInfo {
    kpxai_data region;
    std::string text;
};

// What a start request hands to the run: the list and the handle's state at that moment.
struct KpxaiRunSetup {
    kpxai_start_list list;
    KpxaiWindow object_window;  // mode 0
    KpxaiWindow input_window;   // mode 1
    std::optional<KpxaiParamInfo> param_info;
};

// Checks the setup and executes the object: reads the input picture and writes data_out.
// Returns an empty string on success, otherwise why the run failed (then data_out is untouched).
std::string execute_run(const KpxaiRunSetup& setup);

}  // namespace hostboard
