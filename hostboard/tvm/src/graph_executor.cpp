/*
 * Builds an executor from a graph description and a library of kernels, then runs the kernels in
 * node order over one block of memory. Construction goes in a fixed order: kernels are created
 * first and report their output sizes and layouts, then the tensors are placed, and last the
 * kernels pack against the final addresses. Loading parameters or setting an input writes into
 * that block and marks the steps that read it, and the marked steps are packed again before they
 * next run. Callers reach all this by name through GetFunction, and every run shares the same
 * tensors and scratch area, so runs must not overlap.
 */
#include "graph_executor.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "dso_module.h"
#include "memory_plan.h"
#include "param_blob.h"
#include "tvm/runtime/logging.h"

namespace tvm {
namespace runtime {

namespace {

// aligned_alloc is given sizes that are a multiple of this, and the scratch area starts on such a
// boundary too.
constexpr uint64_t kArenaAlignment = 4096;
constexpr uint64_t kTensorAlignment = 64;

// A null layout stands for a dense tensor. For a node's own output this is called with no layout
// and 0 bytes, which the kernel then fills in. Types other than the three named ones are passed on
// as KPX_OTHER_TYPE.
kpx_tensor DescribeEntry(const Graph& graph, uint32_t eid, const void* layout, uint64_t bytes) {
    kpx_tensor t{};
    t.ndim = static_cast<int32_t>(graph.shapes[eid].size());
    std::copy(graph.shapes[eid].begin(), graph.shapes[eid].end(), t.shape);
    DataType type(graph.dtypes[eid]);
    t.dtype = type == DataType::Float(32)   ? KPX_FLOAT32
              : type == DataType::Float(16) ? KPX_FLOAT16
              : type == DataType::UInt(8)   ? KPX_UINT8
                                            : KPX_OTHER_TYPE;
    t.layout = layout;
    t.bytes = bytes;
    return t;
}

using Clock = std::chrono::steady_clock;

// The steady clock never steps back, so a change of the system time cannot distort a measurement.
double MicrosecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

GraphExecutor::GraphExecutor(const std::string& graph_json, Module lib, int device_type,
                             int device_id)
    : graph_(ParseGraph(graph_json)),
      lib_(std::move(lib)),
      device_type_(device_type),
      device_id_(device_id) {
    // Past this check the type decides only the reported device name and whether
    // "set_start_address" is offered.
    if (device_type_ != kDLCPU && device_type_ != kDLKpx) {
        LOG(FATAL) << "device type " << device_type_ << " is not supported";
    }
    // Checked once here because CreateStep uses the result of the same cast without testing it.
    if (lib_.as<DsoModuleNode>() == nullptr) {
        LOG(FATAL) << "the graph executor needs an operator library module";
    }
    // Every per-entry table has one slot per node, since each node has one output and entry id
    // equals node id.
    size_t n = graph_.nodes.size();
    layouts_.assign(n, nullptr);
    bytes_.assign(n, 0);
    data_.assign(n, nullptr);
    views_.resize(n);
    consumers_.resize(n);
    std::vector<bool> is_head(n, false);
    for (uint32_t eid : graph_.heads) is_head[eid] = true;
    // Ascending order matters: CreateStep reads the layouts and sizes of a node's inputs, so their
    // producers must have been created before it.
    for (uint32_t nid = 0; nid < n; ++nid) {
        if (graph_.nodes[nid].op == "null") {
            bytes_[nid] = EntryBytes(graph_, nid);
        } else {
            CreateStep(nid, is_head[nid]);
        }
    }
    // Placement needs all sizes and the largest scratch need, and packing needs the addresses that
    // placement assigns, so neither call can move up.
    PlaceTensors();
    PackWhereNeeded();
}

// A vector does not promise the order in which it destroys its elements, hence the explicit loop
// from the back. It runs before the members are released, so lib_ is still held while the kernels
// are destroyed.
GraphExecutor::~GraphExecutor() {
    // Kernels own the layouts their consumers refer to: destroy consumers first.
    while (!steps_.empty()) steps_.pop_back();
}

// Finds the node's create function in the library, describes the node to it and records what the
// kernel reports about its output. Must be called in node order, before PlaceTensors.
void GraphExecutor::CreateStep(uint32_t nid, bool dense_output) {
    const GraphNode& node = graph_.nodes[nid];
    auto create = reinterpret_cast<kpx_create_fn>(
        lib_.as<DsoModuleNode>()->Symbol("kpx_create_" + node.func_name));
    if (create == nullptr) {
        LOG(FATAL) << "node " << node.name << ": operator " << node.func_name
                   << " is not in the operator library";
    }
    // These arrays and the input descriptions last only until this method returns; a kernel that
    // needs them later has to copy them.
    std::vector<const char*> keys, values;
    for (const auto& [key, value] : node.attrs) {
        keys.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    std::vector<kpx_tensor> inputs;
    for (uint32_t eid : node.inputs) {
        inputs.push_back(DescribeEntry(graph_, eid, layouts_[eid], bytes_[eid]));
    }
    kpx_op_desc desc{};
    desc.num_attrs = static_cast<int32_t>(keys.size());
    desc.attr_keys = keys.data();
    desc.attr_values = values.data();
    desc.num_inputs = static_cast<int32_t>(inputs.size());
    desc.inputs = inputs.data();
    // Graph outputs are handed to callers as plain arrays, so their kernels may not choose a
    // private layout.
    desc.dense_output = dense_output ? 1 : 0;
    desc.output = DescribeEntry(graph_, nid, nullptr, 0);

    Step step;
    step.nid = nid;
    step.op.reset(create(&desc));
    if (step.op == nullptr) {
        // The kernel may have filled the whole buffer, so the text is ended before it is read as a
        // string.
        desc.error[KPX_ERROR_SIZE - 1] = '\0';
        LOG(FATAL) << "node " << node.name << " (" << node.func_name << "): " << desc.error;
    }
    // A private layout may take more room than the dense form, so it is bounded only by twice the
    // tensor limit, 8 GiB. Without a layout the size must be exactly the dense one: for a float32
    // output of shape 1x10 that is 40 bytes, and a kernel reporting 64 is refused.
    if (desc.output.bytes == 0 || desc.output.bytes > 2 * kMaxTensorBytes ||
        (desc.output.layout == nullptr && desc.output.bytes != EntryBytes(graph_, nid)) ||
        (dense_output && desc.output.layout != nullptr)) {
        LOG(FATAL) << "node " << node.name << ": the kernel reports an unusable output";
    }
    layouts_[nid] = desc.output.layout;
    bytes_[nid] = desc.output.bytes;
    step.output_is_inputs = desc.output_is_inputs != 0;
    // Steps run one after another and share one scratch area, so the largest need suffices rather
    // than the sum.
    scratch_bytes_ = std::max(scratch_bytes_, desc.scratch_bytes);
    step.inputs.assign(node.inputs.size(), nullptr);
    // The step is not in the list yet, so the current size is the index it is about to get. A node
    // that reads an entry twice is listed twice, which does no harm because marking only sets a
    // flag.
    for (uint32_t eid : node.inputs) consumers_[eid].push_back(steps_.size());
    steps_.push_back(std::move(step));
}

void GraphExecutor::PlaceInputsInOutputs(const std::vector<bool>& is_head,
                                         std::vector<int64_t>& owner,
                                         std::vector<uint64_t>& offset) {
    // Each input must be a kernel's output that is not a graph output, not already placed in
    // another step's output, not given twice, and keep the tensors' alignment at its offset.
    // Its other readers read it there: nothing else writes that storage.
    for (Step& step : steps_) {
        if (!step.output_is_inputs) continue;
        const std::vector<uint32_t>& inputs = graph_.nodes[step.nid].inputs;
        // First pass, testing only: inputs of 128 and 64 bytes would lie at offsets 0 and 128.
        // With a first input of 100 bytes the second would start at 100, which is not a multiple
        // of 64, and the step stays a normal one.
        uint64_t at = 0;
        std::vector<uint32_t> sorted = inputs;
        std::sort(sorted.begin(), sorted.end());
        bool fits = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
        for (uint32_t eid : inputs) {
            fits = fits && graph_.nodes[eid].op != "null" && !is_head[eid] && owner[eid] < 0 &&
                   at % kTensorAlignment == 0;
            at += bytes_[eid];
        }
        // The sizes must add up to exactly the output, 192 bytes in the case of 128 and 64. This
        // also turns away a step without inputs, as its sum is 0 and no output has 0 bytes.
        // Nothing has been recorded so far, so a step is placed whole or not at all.
        if (!fits || at != bytes_[step.nid]) continue;
        at = 0;
        for (uint32_t eid : inputs) {
            owner[eid] = step.nid;
            offset[eid] = at;
            at += bytes_[eid];
        }
        step.in_place = true;
    }
}

// Turns sizes and lifetimes into addresses: settles which entries lie inside others, plans the
// rest, allocates the arena and gives each step its pointers. These stay fixed for the executor's
// life, so new input data is copied in rather than swapped in.
void GraphExecutor::PlaceTensors() {
    size_t n = graph_.nodes.size();
    std::vector<bool> is_head(n, false);
    for (uint32_t eid : graph_.heads) is_head[eid] = true;
    std::vector<int64_t> owner(n, -1);
    std::vector<uint64_t> offset(n, 0);
    PlaceInputsInOutputs(is_head, owner, offset);
    // Per entry, the outermost entry whose storage holds it (itself when none) and its offset
    // there. An owner comes after what it holds, so going down the ids finds owners resolved.
    std::vector<uint32_t> storage(n);
    std::vector<uint64_t> at(n, 0);
    // With entry 3 in entry 5 at 128 and entry 5 in entry 8 at 64, entry 5 resolves first, and
    // entry 3 then gets storage 8 and offset 192.
    for (uint32_t nid = static_cast<uint32_t>(n); nid-- > 0;) {
        storage[nid] = nid;
        if (owner[nid] < 0) continue;
        storage[nid] = storage[owner[nid]];
        at[nid] = offset[nid] + at[owner[nid]];
    }

    std::vector<TensorLife> lives(n);
    for (uint32_t nid = 0; nid < n; ++nid) {
        bool is_input = graph_.nodes[nid].op == "null";
        // Times are node ids. An entry inside another asks for 0 bytes and gets no space of its
        // own. Graph inputs live from before the first step for ever, because their values must
        // survive from run to run. An output that nobody reads still lives during its own step.
        lives[nid] = TensorLife{owner[nid] < 0 ? bytes_[nid] : 0,
                                is_input ? -1 : static_cast<int>(nid),
                                is_input ? INT_MAX : static_cast<int>(nid)};
        for (uint32_t eid : graph_.nodes[nid].inputs) {
            lives[eid].last = std::max(lives[eid].last, static_cast<int>(nid));
        }
    }
    for (uint32_t eid : graph_.heads) lives[eid].last = INT_MAX;
    // An owner's storage lives from the first write of any entry inside it to the last read.
    for (uint32_t nid = 0; nid < n; ++nid) {
        if (owner[nid] < 0) continue;
        // If entries 3 and 4 lie in entry 5 and the last reader of the three is node 9, the
        // storage of 5 is reserved from 3 to 9. Otherwise another tensor could be planned there
        // while 3 is already written.
        TensorLife& life = lives[storage[nid]];
        life.first = std::min(life.first, lives[nid].first);
        life.last = std::max(life.last, lives[nid].last);
    }
    MemoryPlan plan = PlanMemory(lives, kTensorAlignment);
    // Rounds up to the next boundary: 5000 bytes of tensors put the scratch area at 8192.
    uint64_t scratch_offset =
        (plan.total_bytes + kArenaAlignment - 1) / kArenaAlignment * kArenaAlignment;
    // Adding the full alignment leaves at least one byte beyond the need, so the size is never 0.
    // A scratch need of 100 after offset 8192 gives 12288, and one of 4096 gives 16384.
    uint64_t total =
        (scratch_offset + scratch_bytes_ + kArenaAlignment) / kArenaAlignment * kArenaAlignment;
    void* memory = std::aligned_alloc(kArenaAlignment, total);
    if (memory == nullptr)
        LOG(FATAL) << "out of memory for a tensor arena of " << total << " bytes";
    // Touching every page now keeps page faults out of the runs.
    std::memset(memory, 0, total);
    // The views receive this same shared owner, so the memory is not freed while one of them holds
    // it.
    arena_ = std::shared_ptr<void>(memory, std::free);
    char* base = static_cast<char*>(memory);
    scratch_ = base + scratch_offset;

    for (uint32_t nid = 0; nid < n; ++nid) {
        data_[nid] = base + plan.offsets[storage[nid]] + at[nid];
        // Only graph inputs and outputs get a view; other entries may be in a kernel's own layout,
        // and their view stays empty.
        if (graph_.nodes[nid].op == "null" || is_head[nid]) {
            views_[nid] = NDArray::View(ShapeTuple(graph_.shapes[nid]), graph_.dtypes[nid], DLDevice{kDLCPU, device_id_},
                                        data_[nid], arena_);
        }
    }
    for (Step& step : steps_) {
        const GraphNode& node = graph_.nodes[step.nid];
        for (size_t i = 0; i < node.inputs.size(); ++i) step.inputs[i] = data_[node.inputs[i]];
        step.output = data_[step.nid];
    }
}

// Sets flags only, so several inputs can change before their common reader is packed once.
void GraphExecutor::MarkConsumersForPacking(uint32_t eid) {
    for (size_t s : consumers_[eid]) steps_[s].needs_pack = true;
}

// Runs before any step, so only graph inputs and parameters hold current data here; what other
// steps produce is still zero or left from an earlier run.
void GraphExecutor::PackWhereNeeded() {
    for (Step& step : steps_) {
        if (!step.needs_pack) continue;
        if (step.op->pack(step.op.get(), step.inputs.data()) != 0) {
            step.op->error[KPX_ERROR_SIZE - 1] = '\0';
            LOG(FATAL) << "node " << graph_.nodes[step.nid].name << ": " << step.op->error;
        }
        // Cleared only after success, so a step whose packing failed is tried again at the next
        // call.
        step.needs_pack = false;
    }
}

// Copies named parameters into their graph inputs and packs the readers at once, so the first run
// does not bear that cost. Inputs the blob does not name keep their contents, and a name given
// twice ends with the later data.
void GraphExecutor::LoadParams(TVMByteArray blob) {
    ICHECK(blob.data != nullptr || blob.size == 0) << "params: no data";
    std::vector<ParamView> params = ReadParamBlob(blob.data, blob.size);
    // Check everything before copying anything, so a bad blob leaves the parameters as they were.
    std::vector<uint32_t> targets;
    for (const ParamView& param : params) {
        int index = GetInputIndex(param.name);
        if (index < 0) LOG(FATAL) << "params: " << param.name << " is not an input of the graph";
        uint32_t eid = graph_.arg_nodes[index];
        if (param.shape != graph_.shapes[eid] ||
            DataType(param.dtype) != DataType(graph_.dtypes[eid])) {
            LOG(FATAL) << "params: " << param.name << " does not match the graph's shape or type";
        }
        targets.push_back(eid);
    }
    for (size_t i = 0; i < params.size(); ++i) {
        std::memcpy(data_[targets[i]], params[i].data, params[i].bytes);
        MarkConsumersForPacking(targets[i]);
    }
    PackWhereNeeded();
}

// The result is a position in the graph's input list, not a node id. The first match wins, and -1
// means there is none.
int GraphExecutor::GetInputIndex(const std::string& name) const {
    for (size_t i = 0; i < graph_.arg_nodes.size(); ++i) {
        if (graph_.nodes[graph_.arg_nodes[i]].name == name) return static_cast<int>(i);
    }
    return -1;
}

// Packing is left to the next Run or Profile, unlike in LoadParams.
void GraphExecutor::SetInput(int index, const DLTensor* data) {
    ICHECK(index >= 0 && index < NumInputs()) << "input index " << index << " out of range";
    uint32_t eid = graph_.arg_nodes[index];
    NDArray(views_[eid]).CopyFrom(data);
    MarkConsumersForPacking(eid);
}

// New data should go in through SetInput or LoadParams, since these are what mark the readers for
// packing.
NDArray GraphExecutor::GetInput(int index) const {
    ICHECK(index >= 0 && index < NumInputs()) << "input index " << index << " out of range";
    return views_[graph_.arg_nodes[index]];
}

// The view lies over the arena, so the next run writes its results into the same storage.
NDArray GraphExecutor::GetOutput(int index) const {
    ICHECK(index >= 0 && index < NumOutputs()) << "output index " << index << " out of range";
    return views_[graph_.heads[index]];
}

// A nonzero result from the kernel is a failure and raises its message, so the steps after it do
// not run and their outputs keep old contents.
void GraphExecutor::RunStep(Step& step) {
    if (step.in_place) return;  // its inputs were written where its output lies
    if (step.op->run(step.op.get(), step.inputs.data(), step.output, scratch_) != 0) {
        step.op->error[KPX_ERROR_SIZE - 1] = '\0';
        LOG(FATAL) << "node " << graph_.nodes[step.nid].name << ": " << step.op->error;
    }
}

void GraphExecutor::Run() {
    PackWhereNeeded();
    for (Step& step : steps_) RunStep(step);
}

// Does a real run, so the outputs change as with Run. Packing comes before the clock starts and is
// not counted.
profiling::Report GraphExecutor::Profile() {
    PackWhereNeeded();
    auto report = std::make_shared<profiling::ReportNode>();
    std::string device = DeviceName();
    Clock::time_point run_start = Clock::now();
    for (Step& step : steps_) {
        Clock::time_point start = Clock::now();
        RunStep(step);
        // A step that does not run is reported as exactly 0 rather than as the cost of the clock
        // calls.
        double us = step.in_place ? 0.0 : MicrosecondsSince(start);
        const GraphNode& node = graph_.nodes[step.nid];
        report->calls.push_back({node.name, node.func_name, us, device, ArgumentShapes(step)});
    }
    // Includes the time spent filling in the report between steps, so it can exceed the sum of the
    // calls.
    report->total_us = MicrosecondsSince(run_start);
    return profiling::Report(report);
}

void GraphExecutor::SetStartAddress(int64_t address) {
    ICHECK(address >= 0) << "start address " << address << " is negative";
    start_address_ = address;
}

std::string GraphExecutor::DeviceName() const {
    return (device_type_ == kDLKpx ? "kpx" : "cpu") + std::to_string(device_id_);
}

// Lists the inputs in order and then the output, for example "float32[1, 8], float32[1, 4]"; a
// tensor without dimensions shows as "float32[]".
std::string GraphExecutor::ArgumentShapes(const Step& step) const {
    std::ostringstream text;
    const GraphNode& node = graph_.nodes[step.nid];
    std::vector<uint32_t> entries = node.inputs;
    entries.push_back(step.nid);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i != 0) text << ", ";
        text << DLDataType2String(graph_.dtypes[entries[i]]) << "[";
        const std::vector<int64_t>& shape = graph_.shapes[entries[i]];
        for (size_t d = 0; d < shape.size(); ++d) text << (d ? ", " : "") << shape[d];
        text << "]";
    }
    return text.str();
}

// Needs an executor owned by a shared_ptr, as shared_from_this throws otherwise. A name it does
// not know gives an empty function, not an error.
PackedFunc GraphExecutor::GetFunction(const std::string& name) {
    // Functions hold the executor alive, as a module's functions may outlive its handle.
    auto self = std::static_pointer_cast<GraphExecutor>(shared_from_this());
    // Accepts an input by name or by position. An unknown name raises here, while a position is
    // checked later by SetInput or GetInput.
    auto input_index = [self](const TVMArgValue& arg) {
        if (arg.is_string()) {
            int index = self->GetInputIndex(arg);
            ICHECK(index >= 0) << "no input named " << static_cast<std::string>(arg);
            return index;
        }
        return static_cast<int>(arg);
    };
    if (name == "load_params") {
        return PackedFunc([self](TVMArgs args, TVMRetValue*) { self->LoadParams(args[0]); });
    }
    if (name == "set_start_address") {
        // Only the accelerator has a memory area to place the model in.
        if (device_type_ != kDLKpx) return PackedFunc();
        return PackedFunc([self](TVMArgs args, TVMRetValue*) { self->SetStartAddress(args[0]); });
    }
    if (name == "run") {
        // The optional argument is the accelerator's clock factor; the host runs at its own pace.
        return PackedFunc([self](TVMArgs, TVMRetValue*) { self->Run(); });
    }
    if (name == "set_input") {
        return PackedFunc([self, input_index](TVMArgs args, TVMRetValue*) {
            self->SetInput(input_index(args[0]), args[1]);
        });
    }
    if (name == "get_input") {
        return PackedFunc([self, input_index](TVMArgs args, TVMRetValue* rv) {
            *rv = self->GetInput(input_index(args[0]));
        });
    }
    if (name == "get_output") {
        return PackedFunc(
            [self](TVMArgs args, TVMRetValue* rv) { *rv = self->GetOutput(args[0]); });
    }
    // Unlike the two functions that take an input by name, this one answers an unknown name with
    // -1.
    if (name == "get_input_index") {
        return PackedFunc(
            [self](TVMArgs args, TVMRetValue* rv) { *rv = self->GetInputIndex(args[0]); });
    }
    if (name == "get_num_outputs") {
        return PackedFunc([self](TVMArgs, TVMRetValue* rv) { *rv = self->NumOutputs(); });
    }
    if (name == "get_num_inputs") {
        return PackedFunc([self](TVMArgs, TVMRetValue* rv) { *rv = self->NumInputs(); });
    }
    if (name == "profile") {
        // (collectors, clock factor): the executor's own timings are the only metric.
        return PackedFunc([self](TVMArgs, TVMRetValue* rv) { *rv = self->Profile(); });
    }
    return PackedFunc();
}

}  // namespace runtime
}  // namespace tvm
