#include "dso_module.h"

#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "hostboard/tvm/kernel_abi.h"
#include "tvm/runtime/logging.h"

namespace tvm {
namespace runtime {

DsoModuleNode::DsoModuleNode(const std::string& path) : path_(path) {
    // By its real path: the loader reuses a library already loaded under the same name, which
    // must then be the same file.
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) == nullptr) {
        LOG(FATAL) << "unable to load module " << path << ": " << std::strerror(errno);
    }
    // Kept loaded for the process: its threading runtime must not be unloaded under running
    // worker threads.
    handle_ = dlopen(real, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle_ == nullptr) {
        const char* reason = dlerror();
        LOG(FATAL) << "unable to load module " << path << ": " << (reason ? reason : "unknown");
    }
    auto version = reinterpret_cast<kpx_abi_version_fn>(Symbol("kpx_abi_version"));
    if (version == nullptr || version() != KPX_KERNEL_ABI_VERSION) {
        dlclose(handle_);
        LOG(FATAL) << "module " << path << " is not an operator library of this runtime";
    }
}

DsoModuleNode::~DsoModuleNode() { dlclose(handle_); }

PackedFunc DsoModuleNode::GetFunction(const std::string&) { return PackedFunc(); }

void* DsoModuleNode::Symbol(const std::string& name) const { return dlsym(handle_, name.c_str()); }

}  // namespace runtime
}  // namespace tvm
