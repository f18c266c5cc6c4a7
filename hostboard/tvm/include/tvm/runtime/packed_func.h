// Packed functions: type-erased calls taking a list of tagged values and returning one.
#pragma once

#include <dlpack/dlpack.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tvm/runtime/c_runtime_api.h"
#include "tvm/runtime/logging.h"
#include "tvm/runtime/object.h"

namespace tvm {
namespace runtime {

// One argument or result: nothing, an integer, a float, a string, a byte array, an opaque
// pointer, a tensor description or an object (module, NDArray, list, report, ...).
class PackedValue {
  public:
    PackedValue() = default;
    PackedValue(std::nullptr_t) {}
    PackedValue(bool v) : value_(int64_t{v}) {}
    template <typename T,
              std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    PackedValue(T v) : value_(CheckedInt(v)) {}
    template <typename T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
    PackedValue(T v) : value_(static_cast<int64_t>(v)) {}
    PackedValue(double v) : value_(v) {}
    PackedValue(float v) : value_(double{v}) {}
    PackedValue(const char* v) : value_(std::string(v)) {}
    PackedValue(std::string v) : value_(std::move(v)) {}
    PackedValue(const TVMByteArray& v) : value_(v) {}
    PackedValue(DLTensor* v) : value_(v) {}
    PackedValue(void* v) : value_(v) {}
    PackedValue(ObjectRef v) : value_(std::move(v)) {}

    bool is_null() const { return std::holds_alternative<std::monostate>(value_); }
    bool is_string() const { return std::holds_alternative<std::string>(value_); }
    // The kind of the value, for messages.
    const char* kind() const;

    operator int64_t() const;
    operator int() const;
    operator uint64_t() const;
    operator bool() const;
    operator double() const;
    operator std::string() const;
    operator TVMByteArray() const;
    operator DLTensor*() const;
    operator void*() const;
    // Any object handle: NDArray, Module, Array<...>, profiling::Report, ...
    template <typename T, std::enable_if_t<std::is_base_of_v<ObjectRef, T>, int> = 0>
    operator T() const {
        ObjectRef ref = AsObject();
        if (ref.defined() && ref.as<typename T::ContainerType>() == nullptr) {
            LOG(FATAL) << "expected an object of another kind";
        }
        return T(ref.node());
    }

  private:
    template <typename T>
    static int64_t CheckedInt(T v) {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
            ICHECK_LE(v, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                << "value " << v << " does not fit a signed 64-bit integer";
        }
        return static_cast<int64_t>(v);
    }
    ObjectRef AsObject() const;

    std::variant<std::monostate, int64_t, double, std::string, TVMByteArray, void*, DLTensor*,
                 ObjectRef>
        value_;
};

using TVMArgValue = PackedValue;
using TVMRetValue = PackedValue;

class TVMArgs {
  public:
    explicit TVMArgs(std::vector<TVMArgValue> values) : values_(std::move(values)) {}
    int size() const { return static_cast<int>(values_.size()); }
    // Raises an Error when there are not that many arguments.
    const TVMArgValue& operator[](int i) const;

  private:
    std::vector<TVMArgValue> values_;
};

class PackedFunc {
  public:
    using FType = std::function<void(TVMArgs args, TVMRetValue* rv)>;

    PackedFunc() = default;
    PackedFunc(std::nullptr_t) {}
    explicit PackedFunc(FType body) : body_(std::move(body)) {}

    template <typename... Args>
    TVMRetValue operator()(Args&&... args) const {
        TVMRetValue rv;
        CallPacked(TVMArgs({TVMArgValue(std::forward<Args>(args))...}), &rv);
        return rv;
    }
    // Raises an Error when the function is empty.
    void CallPacked(TVMArgs args, TVMRetValue* rv) const;

    bool operator==(std::nullptr_t) const { return body_ == nullptr; }
    bool operator!=(std::nullptr_t) const { return body_ != nullptr; }

  private:
    FType body_;
};

}  // namespace runtime
}  // namespace tvm
