// The process-wide table of named packed functions.
#pragma once

#include <string>
#include <vector>

#include "tvm/runtime/packed_func.h"

namespace tvm {
namespace runtime {

class Registry {
  public:
    Registry& set_body(PackedFunc f);
    Registry& set_body(PackedFunc::FType f) { return set_body(PackedFunc(std::move(f))); }

    // Adds a name; an existing name raises an Error unless can_override is set.
    static Registry& Register(const std::string& name, bool can_override = false);
    // The function of that name, or nullptr. The pointer stays valid for the process.
    static const PackedFunc* Get(const std::string& name);
    static std::vector<std::string> ListNames();

  private:
    explicit Registry(std::string name) : name_(std::move(name)) {}
    std::string name_;
    PackedFunc func_;
};

}  // namespace runtime
}  // namespace tvm

#define TVM_STR_CONCAT_(a, b) a##b
#define TVM_STR_CONCAT(a, b) TVM_STR_CONCAT_(a, b)
#define TVM_REGISTER_GLOBAL(name)                                                                  \
    [[maybe_unused]] static ::tvm::runtime::Registry& TVM_STR_CONCAT(tvm_registry_, __COUNTER__) = \
        ::tvm::runtime::Registry::Register(name)
