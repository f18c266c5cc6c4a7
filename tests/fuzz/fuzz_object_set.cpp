// Fuzz target: loading a pre-processing object set whose address map and parameter information
// come from the input (split at the first zero byte), beside the tool's own region files, on the
// simulated accelerator.
#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>

#include "runtime/PreRuntimeM7K.h"
#include "tools/preprocess_set.h"

namespace {

std::string make_set_dir() {
    char pattern[] = "/tmp/fuzz-object-set-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    preprocess_set::write_object_set(
        preprocess_set::build_object_set(preprocess_set::default_layout()), dir);
    std::cerr.rdbuf(nullptr);  // the loader's messages would only slow the run
    return dir;
}

void write(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = make_set_dir();
    size_t split = 0;
    while (split < size && data[split] != 0) ++split;
    write(dir + "/addr_map.txt", data, split);
    write(dir + "/kpx_param_info.txt", data + split, size - split);
    PreRuntime runtime;
    runtime.Load(dir, 0xFFFFFFFFULL);
    return 0;
}
