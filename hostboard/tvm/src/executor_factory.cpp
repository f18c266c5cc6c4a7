// The registry's graph executor factories: (graph text, module, device type, device id).
#include "graph_executor.h"
#include "tvm/runtime/registry.h"

namespace tvm {
namespace runtime {

namespace {

Module CreateExecutor(TVMArgs args) {
    ICHECK(args.size() >= 4) << "the graph executor takes graph, module, device type and id";
    std::string graph = args[0];
    Module lib = args[1];
    return Module(std::make_shared<GraphExecutor>(graph, lib, args[2], args[3]));
}

}  // namespace

TVM_REGISTER_GLOBAL("tvm.graph_executor.create").set_body([](TVMArgs args, TVMRetValue* rv) {
    *rv = CreateExecutor(args);
});
TVM_REGISTER_GLOBAL("tvm.graph_executor_debug.create").set_body([](TVMArgs args, TVMRetValue* rv) {
    *rv = CreateExecutor(args);
});

}  // namespace runtime
}  // namespace tvm
