/*
 * Converts dynamically typed call values to the C++ types a callee asks for, and forwards calls to
 * the stored function body. Each conversion tests for the alternatives it accepts and otherwise
 * ends in a fatal error that names the kind held. The int, uint64_t and bool conversions go
 * through the int64_t one, so they share its type check.
 */
#include "tvm/runtime/packed_func.h"

#include "tvm/runtime/ndarray.h"

namespace tvm {
namespace runtime {

const char* PackedValue::kind() const {
    // Indexed by the variant's position, so the names must stay in the order of the alternatives
    // of value_, with one name for each.
    static constexpr const char* names[] = {"nothing", "int",    "float",  "str",
                                            "bytes",   "handle", "tensor", "object"};
    return names[value_.index()];
}

PackedValue::operator int64_t() const {
    if (const int64_t* v = std::get_if<int64_t>(&value_)) return *v;
    LOG(FATAL) << "expected an int argument but got " << kind();
}

PackedValue::operator int() const {
    int64_t v = static_cast<int64_t>(*this);
    // The range is tested before the cast, so 3000000000 is refused instead of being cut to a
    // wrong int.
    ICHECK(v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
        << "value " << v << " does not fit an int";
    return static_cast<int>(v);
}

PackedValue::operator uint64_t() const {
    int64_t v = static_cast<int64_t>(*this);
    ICHECK(v >= 0) << "value " << v << " is negative";
    return static_cast<uint64_t>(v);
}

PackedValue::operator bool() const { return static_cast<int64_t>(*this) != 0; }

PackedValue::operator double() const {
    if (const double* v = std::get_if<double>(&value_)) return *v;
    // An int is accepted where a float is wanted, but not the other way round; beyond 2^53 the
    // result may be rounded.
    if (const int64_t* v = std::get_if<int64_t>(&value_)) return static_cast<double>(*v);
    LOG(FATAL) << "expected a float argument but got " << kind();
}

PackedValue::operator std::string() const {
    if (const std::string* v = std::get_if<std::string>(&value_)) return *v;
    if (const TVMByteArray* v = std::get_if<TVMByteArray>(&value_)) {
        // Uses the stored size, so zero bytes inside the data are kept.
        return std::string(v->data, v->size);
    }
    LOG(FATAL) << "expected a str argument but got " << kind();
}

PackedValue::operator TVMByteArray() const {
    if (const TVMByteArray* v = std::get_if<TVMByteArray>(&value_)) return *v;
    if (const std::string* v = std::get_if<std::string>(&value_)) {
        // Borrows the string held by this value; the result must not be used after the value is
        // changed or destroyed.
        return TVMByteArray{v->data(), v->size()};
    }
    LOG(FATAL) << "expected a bytes argument but got " << kind();
}

PackedValue::operator DLTensor*() const {
    if (DLTensor* const* v = std::get_if<DLTensor*>(&value_)) return *v;
    if (const ObjectRef* v = std::get_if<ObjectRef>(&value_)) {
        // The pointer leads into the tensor's container and does not keep it alive; a reference to
        // the tensor must outlive its use.
        if (auto* node = v->as<NDArray::Container>()) return &node->dl_tensor;
    }
    if (is_null()) return nullptr;
    LOG(FATAL) << "expected a tensor argument but got " << kind();
}

PackedValue::operator void*() const {
    if (void* const* v = std::get_if<void*>(&value_)) return *v;
    // Gives the address of the DLTensor itself, not of its data.
    if (DLTensor* const* v = std::get_if<DLTensor*>(&value_)) return *v;
    if (is_null()) return nullptr;
    LOG(FATAL) << "expected a handle argument but got " << kind();
}

ObjectRef PackedValue::AsObject() const {
    if (const ObjectRef* v = std::get_if<ObjectRef>(&value_)) return *v;
    if (is_null()) return ObjectRef();
    LOG(FATAL) << "expected an object argument but got " << kind();
}

const TVMArgValue& TVMArgs::operator[](int i) const {
    ICHECK(i >= 0 && i < size()) << "argument " << i << " is missing; " << size() << " were passed";
    return values_[i];
}

void PackedFunc::CallPacked(TVMArgs args, TVMRetValue* rv) const {
    ICHECK(body_ != nullptr) << "call of an empty function";
    body_(std::move(args), rv);
}

}  // namespace runtime
}  // namespace tvm
