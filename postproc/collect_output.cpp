/*
 * Routes one network output into its global float buffer: the element count selects the
 * destination, and the type code selects between a plain copy and widening from half precision.
 */
#include "postproc/collect_output.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "postproc/float16.h"
#include "postproc/output_buffers.h"

namespace {

constexpr int TYPE_FLOAT32 = 0;
constexpr int TYPE_FLOAT16 = 1;

// The element counts differ between all six outputs, so the count alone names the buffer.
float* buffer_for_count(int64_t count) {
    // The sizes must stay distinct; two equal ones would be duplicate case labels and fail to
    // compile.
    switch (count) {
        case DFL80_SIZE:
            return output_dfl80;
        case DFL40_SIZE:
            return output_dfl40;
        case DFL20_SIZE:
            return output_dfl20;
        case CELLS80:
            return output_class80;
        case CELLS40:
            return output_class40;
        case CELLS20:
            return output_class20;
        default:
            return nullptr;
    }
}

}  // namespace

int collect_output(int type, const void* data, int64_t count) {
    float* dst = buffer_for_count(count);
    // The count is judged before the type, so an unknown count returns 0 even when its type is not
    // a float.
    if (dst == nullptr) {
        printf("[WARNING] Unknown output size: %" PRId64 "\n", count);
        return 0;
    }
    if (type == TYPE_FLOAT16) {
        float16_to_float32_n(static_cast<const uint16_t*>(data), dst, count);
    } else if (type == TYPE_FLOAT32) {
        // `count` is in elements while memcpy takes bytes.
        memcpy(dst, data, count * sizeof(float));
    } else {
        fprintf(stderr, "[ERROR] Output data type : not floating point.\n");
        return -1;
    }
    return 0;
}
