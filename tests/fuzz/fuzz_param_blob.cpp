// Fuzz target: the parameter blob reader (deploy.params).
#include <cstdint>

#include "hostboard/tvm/src/param_blob.h"
#include "tvm/runtime/logging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        for (const auto& param :
             tvm::runtime::ReadParamBlob(reinterpret_cast<const char*>(data), size)) {
            // Every view must lie inside the blob: touch its first and last byte.
            if (param.bytes != 0) {
                volatile char first = param.data[0];
                volatile char last = param.data[param.bytes - 1];
                (void)first;
                (void)last;
            }
        }
    } catch (const tvm::runtime::Error&) {
    }
    return 0;
}
