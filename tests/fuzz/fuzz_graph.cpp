// Fuzz target: an executor made from graph text (deploy.json) with the parameters of the small
// test graph, through the graph checks, memory planning and the kernels' attribute checks.
#include <cstdint>
#include <string>

#include "tests/hostboard/tvm_test_graph.h"
#include "tvm/runtime/logging.h"
#include "tvm/runtime/packed_func.h"
#include "tvm/runtime/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string params = tvmtest::ConvGraph("relu").Params();
    static const tvm::runtime::Module kernels =
        tvm::runtime::Module::LoadFromFile(tvmtest::DeploySo(), "");
    static const tvm::runtime::PackedFunc* const create =
        tvm::runtime::Registry::Get("tvm.graph_executor_debug.create");
    try {
        const std::string json(reinterpret_cast<const char*>(data), size);
        tvm::runtime::Module executor = (*create)(json, kernels, 1, 0);
        executor.GetFunction("load_params")(TVMByteArray{params.data(), params.size()});
    } catch (const tvm::runtime::Error&) {
        // A refused graph is the expected outcome for most inputs.
    }
    return 0;
}
