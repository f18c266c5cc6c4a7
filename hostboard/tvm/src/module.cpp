/*
 * Finds functions in a loaded module and loads modules from shared libraries. The loader takes the
 * format from its argument or else from the file suffix, and "so" is the one format it accepts.
 */
#include "tvm/runtime/module.h"

#include "dso_module.h"
#include "tvm/runtime/logging.h"

namespace tvm {
namespace runtime {

PackedFunc Module::GetFunction(const std::string& name, bool) {
    ModuleNode* node = as<ModuleNode>();
    ICHECK(node != nullptr) << "GetFunction on an empty module";
    return node->GetFunction(name);
}

Module Module::LoadFromFile(const std::string& file_name, const std::string& format) {
    std::string fmt = format;
    if (fmt.empty()) {
        size_t dot = file_name.find_last_of('.');
        // A dot followed by '/' belongs to a folder name: "out/model.so" gives "so", while
        // "lib.d/model" leaves the format empty and is refused below.
        if (dot != std::string::npos && file_name.find('/', dot) == std::string::npos) {
            fmt = file_name.substr(dot + 1);
        }
    }
    if (fmt != "so") LOG(FATAL) << "unable to load module " << file_name << ": unknown format";
    return Module(std::make_shared<DsoModuleNode>(file_name));
}

}  // namespace runtime
}  // namespace tvm
