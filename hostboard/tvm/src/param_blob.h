// Reader of the parameter blob: the NDArray-list form, little-endian.
#pragma once

#include <dlpack/dlpack.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tvm {
namespace runtime {

constexpr uint64_t kParamListMagic = 0xF7E58D4F05049CB7;
constexpr uint64_t kParamArrayMagic = 0xDD5E40F096B4A13F;

// One named array of the blob; `data` points into the blob.
struct ParamView {
    std::string name;
    DLDataType dtype;
    std::vector<int64_t> shape;
    const char* data;
    uint64_t bytes;
};

// Raises an Error naming the first problem of a truncated or malformed blob.
std::vector<ParamView> ReadParamBlob(const char* data, size_t size);

}  // namespace runtime
}  // namespace tvm
