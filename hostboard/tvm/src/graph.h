// The executor graph read from "deploy.json", checked so that every index and size is usable.
#pragma once

#include <dlpack/dlpack.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tvm {
namespace runtime {

struct GraphNode {
    std::string op;  // "null" (graph input or parameter) or "tvm_op"
    std::string name;
    std::string func_name;         // operators only
    std::vector<uint32_t> inputs;  // entry ids; one output per node, so entry id = node id
    std::map<std::string, std::string> attrs;
};

struct Graph {
    std::vector<GraphNode> nodes;
    std::vector<uint32_t> arg_nodes;
    std::vector<uint32_t> heads;  // entry ids of the outputs, in output order
    std::vector<std::vector<int64_t>> shapes;
    std::vector<DLDataType> dtypes;
    std::string target;
};

// Largest tensor the executor accepts, in bytes.
constexpr uint64_t kMaxTensorBytes = uint64_t{1} << 32;
constexpr int kMaxTensorDims = 6;

// Raises an Error naming the first problem of a malformed graph.
Graph ParseGraph(const std::string& json);

// Dense bytes of entry `eid`.
uint64_t EntryBytes(const Graph& graph, uint32_t eid);

}  // namespace runtime
}  // namespace tvm
