// Collection of one network output into its raw output buffer.
#pragma once

#include <cstdint>

// Copies one output (data type code, data, element count) into the raw buffer chosen by its
// element count alone; half precision is converted on the way. An unknown count prints a warning
// and leaves every buffer alone. Returns 0, or -1 (with an error line) for a known count whose
// type is not 32-bit (0) or 16-bit (1) float.
int collect_output(int type, const void* data, int64_t count);
