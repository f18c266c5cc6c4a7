// Element types of tensors, after DLPack's code/bits/lanes description.
#pragma once

#include <dlpack/dlpack.h>

#include <cstdint>
#include <string>

namespace tvm {
namespace runtime {

class DataType {
  public:
    // The values equal DLPack's own codes, so they are stored in dtype_ without translation.
    enum TypeCode { kInt = kDLInt, kUInt = kDLUInt, kFloat = kDLFloat, kBFloat = kDLBfloat };

    DataType() : DataType(kFloat, 32, 1) {}
    explicit DataType(DLDataType dtype) : dtype_(dtype) {}
    // The fields hold 8, 8 and 16 bits, so bits must not exceed 255 nor lanes 65535; larger values
    // lose their high bits.
    DataType(int code, int bits, int lanes) {
        dtype_.code = static_cast<uint8_t>(code);
        dtype_.bits = static_cast<uint8_t>(bits);
        dtype_.lanes = static_cast<uint16_t>(lanes);
    }

    int code() const { return dtype_.code; }
    int bits() const { return dtype_.bits; }
    int lanes() const { return dtype_.lanes; }
    // Size of one lane, rounded up to whole bytes: 1 bit gives 1, 12 bits give 2. Lanes are not
    // multiplied in, so four lanes of float32 still give 4.
    int bytes() const { return (bits() + 7) / 8; }
    bool is_float() const { return code() == kFloat; }
    // A 16-bit kBFloat has a different code and is not matched here.
    bool is_float16() const { return is_float() && bits() == 16; }
    bool is_int() const { return code() == kInt; }
    bool is_uint() const { return code() == kUInt; }
    // Bool is a one-bit unsigned integer, so is_uint() is true for it as well; test is_bool()
    // first where the two differ.
    bool is_bool() const { return code() == kUInt && bits() == 1; }

    bool operator==(const DataType& other) const {
        return code() == other.code() && bits() == other.bits() && lanes() == other.lanes();
    }
    bool operator!=(const DataType& other) const { return !(*this == other); }
    // Implicit, so a DataType can be passed where a DLDataType is expected.
    operator DLDataType() const { return dtype_; }

    static DataType Float(int bits, int lanes = 1) { return DataType(kFloat, bits, lanes); }
    static DataType Int(int bits, int lanes = 1) { return DataType(kInt, bits, lanes); }
    static DataType UInt(int bits, int lanes = 1) { return DataType(kUInt, bits, lanes); }
    static DataType Bool() { return DataType(kUInt, 1, 1); }

  private:
    DLDataType dtype_;
};

// "float32", "int64", "uint8", "bool", ... ; raises an Error for an unknown name.
DLDataType String2DLDataType(const std::string& name);
std::string DLDataType2String(DLDataType dtype);

}  // namespace runtime
}  // namespace tvm
