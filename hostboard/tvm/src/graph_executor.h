// The graph executor: runs the nodes of "deploy.json" in order with kernels of "deploy.so".
//
// At creation every kernel is prepared and every tensor placed in one arena, allocated once;
// graph inputs, parameters and outputs are dense tensors in it, the tensors between kernels
// keep the layouts their kernels chose. The same code serves the accelerator device type and
// the CPU: on the host board both run on the CPU.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "graph.h"
#include "hostboard/tvm/kernel_abi.h"
#include "tvm/runtime/c_runtime_api.h"
#include "tvm/runtime/module.h"
#include "tvm/runtime/ndarray.h"
#include "tvm/runtime/profiling.h"

namespace tvm {
namespace runtime {

// The accelerator's device type.
constexpr int kDLKpx = 36;

class GraphExecutor : public ModuleNode {
  public:
    // Raises an Error for a malformed graph, a missing kernel or a kernel that refuses its node.
    GraphExecutor(const std::string& graph_json, Module lib, int device_type, int device_id);
    ~GraphExecutor() override;

    PackedFunc GetFunction(const std::string& name) override;
    const char* type_key() const override { return "GraphExecutorDebug"; }

    void LoadParams(TVMByteArray blob);
    void SetInput(int index, const DLTensor* data);
    int GetInputIndex(const std::string& name) const;
    NDArray GetInput(int index) const;
    NDArray GetOutput(int index) const;
    int NumInputs() const { return static_cast<int>(graph_.arg_nodes.size()); }
    int NumOutputs() const { return static_cast<int>(graph_.heads.size()); }
    void Run();
    profiling::Report Profile();
    void SetStartAddress(int64_t address);

  private:
    struct OpDeleter {
        void operator()(kpx_op* op) const { op->destroy(op); }
    };
    struct Step {
        uint32_t nid;
        std::unique_ptr<kpx_op, OpDeleter> op;
        std::vector<const void*> inputs;
        void* output = nullptr;
        bool needs_pack = true;
        bool output_is_inputs = false;  // the kernel's output is its inputs back to back ...
        bool in_place = false;          // ... and they were placed so: the step does not run
    };

    void CreateStep(uint32_t nid, bool dense_output);
    void PlaceTensors();
    // Places the inputs of steps whose output is their inputs back to back inside that output
    // where they may be: per entry, the entry it lies in (or -1) and its offset there.
    void PlaceInputsInOutputs(const std::vector<bool>& is_head, std::vector<int64_t>& owner,
                              std::vector<uint64_t>& offset);
    void PackWhereNeeded();
    void RunStep(Step& step);
    void MarkConsumersForPacking(uint32_t eid);
    std::string DeviceName() const;
    std::string ArgumentShapes(const Step& step) const;

    Graph graph_;
    Module lib_;
    // The device type stays a plain integer: the accelerator's 36 is not one of DLPack's
    // enumerators. Tensors live in host memory and are described as CPU tensors.
    int device_type_;
    int device_id_;
    int64_t start_address_ = 0;
    std::vector<Step> steps_;
    // Per entry: storage layout chosen by its kernel, bytes, storage, dense view (or empty).
    std::vector<const void*> layouts_;
    std::vector<uint64_t> bytes_;
    std::vector<void*> data_;
    std::vector<NDArray> views_;
    std::vector<std::vector<size_t>> consumers_;  // steps reading each entry
    uint64_t scratch_bytes_ = 0;                  // the largest need of any step
    std::shared_ptr<void> arena_;
    void* scratch_ = nullptr;
};

}  // namespace runtime
}  // namespace tvm
