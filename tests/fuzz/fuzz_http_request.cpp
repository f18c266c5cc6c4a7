// Fuzz target: what the server makes of the bytes a client sends first: request lines, paths and
// headers of plain web requests and of upgrade requests.
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    exchange(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
