// C-level types of the runtime shared by the C++ interface.
#pragma once

#include <dlpack/dlpack.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// A byte array passed to a packed function, e.g. a parameter blob.
typedef struct {
    const char* data;
    size_t size;
} TVMByteArray;

#ifdef __cplusplus
}
#endif
