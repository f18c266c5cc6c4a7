#include "postproc/get_result.h"

#include <tuple>

#include "postproc/collect_output.h"
#include "runtime/KeloKpxRuntimeWrapper.h"

extern KeloKpxRuntimeWrapper runtime;

int get_result() {
    const int count = runtime.GetNumOutput();
    for (int index = 0; index < count; ++index) {
        // Each output is copied before the next is asked for: the pointer is the executor's own.
        const auto [type, data, elements] = runtime.GetOutput(index);
        if (collect_output(type, data, elements) != 0) return -1;
    }
    return 0;
}
