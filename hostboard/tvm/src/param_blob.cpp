/*
 * Parses a parameter blob into named arrays, copying names and shapes while the array data stays
 * in the caller's buffer, which must therefore outlive the result. BlobReader keeps the position,
 * and its Take does the bounds check for each read. ReadParamBlob reads the header and all names
 * first, then calls ReadArray once per name.
 */
#include "param_blob.h"

#include <cstring>

#include "graph.h"
#include "tvm/runtime/logging.h"

namespace tvm {
namespace runtime {

namespace {

// Reads little-endian values and refuses to go past the end.
class BlobReader {
  public:
    BlobReader(const char* data, size_t size) : data_(data), size_(size) {}

    const char* Take(uint64_t n, const char* what) {
        // Compares with what is left instead of adding n to pos_, since that sum could wrap for a
        // huge n. pos_ never passes size_, so the subtraction cannot wrap.
        if (n > size_ - pos_) {
            LOG(FATAL) << "params: truncated in " << what << " at byte " << pos_ << " of " << size_;
        }
        const char* p = data_ + pos_;
        pos_ += n;
        return p;
    }
    template <typename T>
    T Read(const char* what) {
        T value;
        // Values may start at any byte, so they are copied out rather than read through a cast,
        // possibly misaligned pointer.
        std::memcpy(&value, Take(sizeof(T), what), sizeof(T));
        return value;
    }
    // A count of items of at least `item_bytes` each; more than the rest can hold is malformed.
    uint64_t ReadCount(uint64_t item_bytes, const char* what) {
        uint64_t n = Read<uint64_t>(what);
        // Dividing the rest avoids a product that could overflow: with 20 bytes left and items of
        // 8 bytes, a count of 2 passes and 3 is refused.
        if (n > (size_ - pos_) / item_bytes) {
            LOG(FATAL) << "params: " << what << " " << n << " does not fit the blob";
        }
        return n;
    }
    size_t remaining() const { return size_ - pos_; }

  private:
    const char* data_;
    size_t size_;
    size_t pos_ = 0;
};

void ReadArray(BlobReader& in, ParamView& param) {
    if (in.Read<uint64_t>("array magic") != kParamArrayMagic) {
        LOG(FATAL) << "params: array " << param.name << " has a bad magic number";
    }
    // Read only to move past the field; its value is ignored.
    in.Read<uint64_t>("array reserved");
    int32_t device_type = in.Read<int32_t>("device type");
    in.Read<int32_t>("device id");
    if (device_type != kDLCPU) {
        LOG(FATAL) << "params: array " << param.name << " is on device type " << device_type;
    }
    int32_t ndim = in.Read<int32_t>("ndim");
    if (ndim < 0 || ndim > kMaxTensorDims) {
        LOG(FATAL) << "params: array " << param.name << " has " << ndim << " dimensions";
    }
    param.dtype.code = in.Read<uint8_t>("type code");
    param.dtype.bits = in.Read<uint8_t>("type bits");
    param.dtype.lanes = in.Read<uint16_t>("type lanes");
    // Whole bytes and a single lane are required because the size check below computes the bytes
    // per element as bits / 8.
    if (param.dtype.bits == 0 || param.dtype.bits % 8 != 0 || param.dtype.lanes != 1) {
        LOG(FATAL) << "params: array " << param.name << " has an unsupported element type";
    }
    uint64_t elements = 1;
    for (int32_t i = 0; i < ndim; ++i) {
        int64_t d = in.Read<int64_t>("shape");
        if (d < 0 || static_cast<uint64_t>(d) > kMaxTensorBytes) {
            LOG(FATAL) << "params: array " << param.name << " has dimension " << d;
        }
        elements *= static_cast<uint64_t>(d);
        if (elements > kMaxTensorBytes)
            LOG(FATAL) << "params: array " << param.name << " is too large";
        param.shape.push_back(d);
    }
    param.bytes = in.Read<uint64_t>("data size");
    // The stored size must agree with shape and type: 2x3 elements of 32 bits need exactly 24
    // bytes. Without dimensions there is one element.
    if (param.bytes != elements * (param.dtype.bits / 8)) {
        LOG(FATAL) << "params: array " << param.name << " declares " << param.bytes << " bytes for "
                   << elements << " elements";
    }
    param.data = in.Take(param.bytes, "array data");
}

}  // namespace

std::vector<ParamView> ReadParamBlob(const char* data, size_t size) {
    BlobReader in(data, size);
    if (in.Read<uint64_t>("list magic") != kParamListMagic) {
        LOG(FATAL) << "params: not a parameter blob (bad magic number)";
    }
    in.Read<uint64_t>("list reserved");
    // Each name takes at least its 8-byte length field, so the count is bounded by the blob before
    // the vector is allocated.
    std::vector<ParamView> params(in.ReadCount(sizeof(uint64_t), "name count"));
    for (ParamView& param : params) {
        uint64_t length = in.ReadCount(1, "name length");
        param.name.assign(in.Take(length, "name"), length);
    }
    uint64_t arrays = in.Read<uint64_t>("array count");
    if (arrays != params.size()) {
        LOG(FATAL) << "params: " << params.size() << " names for " << arrays << " arrays";
    }
    // An array record carries no name; the order alone ties each array to its name.
    for (ParamView& param : params) ReadArray(in, param);
    // Leftover bytes are treated as a malformed blob, not ignored.
    if (in.remaining() != 0)
        LOG(FATAL) << "params: " << in.remaining() << " bytes after the last array";
    return params;
}

}  // namespace runtime
}  // namespace tvm
