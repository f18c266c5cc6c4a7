/*
 * Translates between the type names a graph uses, such as "float32", and DLDataType values.
 * Parsing takes a fixed set of scalar types and raises an Error for other names, while printing
 * also covers vector types and writes "unknown" for a code it has no prefix for.
 */
#include "tvm/runtime/data_type.h"

#include <charconv>

#include "tvm/runtime/logging.h"

namespace tvm {
namespace runtime {

DLDataType String2DLDataType(const std::string& name) {
    if (name == "bool") return DataType::Bool();
    struct Prefix {
        const char* text;
        int code;
    };
    static constexpr Prefix prefixes[] = {
        {"float", kDLFloat}, {"bfloat", kDLBfloat}, {"uint", kDLUInt}, {"int", kDLInt}};
    for (const Prefix& prefix : prefixes) {
        std::string_view text(prefix.text);
        if (name.compare(0, text.size(), text) != 0) continue;
        const char* first = name.data() + text.size();
        const char* last = name.data() + name.size();
        int bits = 0;
        auto [end, error] = std::from_chars(first, last, bits);
        // The digits must fill the rest of the name: "int8" gives 8 bits, while "int" alone,
        // "int8x4" and "int12" fail here and end at the error below.
        if (error == std::errc() && end == last && first != last &&
            (bits == 8 || bits == 16 || bits == 32 || bits == 64)) {
            return DataType(prefix.code, bits, 1);
        }
        break;
    }
    LOG(FATAL) << "unknown data type \"" << name << "\"";
}

std::string DLDataType2String(DLDataType dtype) {
    DataType type(dtype);
    if (type.is_bool()) return "bool";
    const char* prefix = type.code() == kDLFloat    ? "float"
                         : type.code() == kDLBfloat ? "bfloat"
                         : type.code() == kDLUInt   ? "uint"
                         : type.code() == kDLInt    ? "int"
                                                    : "unknown";
    std::string text = prefix + std::to_string(type.bits());
    if (type.lanes() != 1) text += "x" + std::to_string(type.lanes());
    return text;
}

}  // namespace runtime
}  // namespace tvm
