// Modules: named collections of packed functions, loaded from a file or made by a factory.
#pragma once

#include <string>

#include "tvm/runtime/object.h"
#include "tvm/runtime/packed_func.h"

namespace tvm {
namespace runtime {

class ModuleNode : public Object {
  public:
    // The function of this name, or an empty PackedFunc when there is none.
    virtual PackedFunc GetFunction(const std::string& name) = 0;
    virtual const char* type_key() const = 0;
};

class Module : public ObjectRef {
  public:
    using ContainerType = ModuleNode;
    Module() = default;
    explicit Module(std::shared_ptr<Object> node) : ObjectRef(std::move(node)) {}

    // An empty handle when the module has no such function.
    PackedFunc GetFunction(const std::string& name, bool query_imports = false);
    ModuleNode* operator->() const { return as<ModuleNode>(); }

    // Loads a module file; format "" picks it from the extension ("so": a shared library).
    static Module LoadFromFile(const std::string& file_name, const std::string& format = "");
};

}  // namespace runtime
}  // namespace tvm
