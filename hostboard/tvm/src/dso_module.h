// A module loaded from a shared library: the operator library "deploy.so".
#pragma once

#include <string>

#include "tvm/runtime/module.h"

namespace tvm {
namespace runtime {

class DsoModuleNode : public ModuleNode {
  public:
    // Raises an Error when the file cannot be loaded or is not an operator library.
    explicit DsoModuleNode(const std::string& path);
    ~DsoModuleNode() override;

    // Operator libraries offer kernels, not packed functions.
    PackedFunc GetFunction(const std::string& name) override;
    const char* type_key() const override { return "so"; }

    // The exported symbol, or nullptr.
    void* Symbol(const std::string& name) const;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    void* handle_ = nullptr;
};

}  // namespace runtime
}  // namespace tvm
