/*
 * Turns the JSON text of a model graph into a checked Graph of nodes, inputs, outputs, shapes and
 * types. ParseGraph reads the nodes first, because their count bounds the later references and
 * fixes the length of the shape and type lists. Small accessors check the kind of each JSON value
 * before it is used and pass on references into the parsed document, which ParseGraph holds until
 * it returns. A malformed part ends in LOG(FATAL), which throws, so code after such a check can
 * rely on it. Each node has one output, so a node id also serves as the id of its tensor.
 */
#include "graph.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tvm/runtime/data_type.h"
#include "tvm/runtime/logging.h"

namespace tvm {
namespace runtime {

namespace {

using nlohmann::json;

// The result refers into `object`, so it lasts only as long as the parsed document does.
const json& Member(const json& object, const char* key, const std::string& where) {
    auto it = object.find(key);
    if (it == object.end()) LOG(FATAL) << "graph: " << where << " has no \"" << key << "\"";
    return *it;
}

const std::string& AsString(const json& value, const std::string& where) {
    if (!value.is_string()) LOG(FATAL) << "graph: " << where << " is not a string";
    return value.get_ref<const std::string&>();
}

const json& Array(const json& value, const std::string& where) {
    if (!value.is_array()) LOG(FATAL) << "graph: " << where << " is not a list";
    return value;
}

// A fractional literal such as 3.0 is refused. An unsigned literal above the int64_t range turns
// negative here, and the callers' range checks then refuse it.
int64_t Integer(const json& value, const std::string& where) {
    if (!value.is_number_integer()) LOG(FATAL) << "graph: " << where << " is not an integer";
    return value.get<int64_t>();
}

// An entry reference [node id, output index, version] to a node before `limit`.
uint32_t EntryRef(const json& value, size_t limit, const std::string& where) {
    const json& ref = Array(value, where);
    // One to three items pass: [5] and [5, 0, 0] both mean node 5. The version is not looked at.
    if (ref.empty() || ref.size() > 3) LOG(FATAL) << "graph: " << where << " is not an entry";
    int64_t nid = Integer(ref[0], where);
    if (nid < 0 || static_cast<size_t>(nid) >= limit) {
        LOG(FATAL) << "graph: " << where << " refers to node " << nid << " out of range";
    }
    if (ref.size() > 1 && Integer(ref[1], where) != 0) {
        LOG(FATAL) << "graph: " << where << " refers to output " << ref[1]
                   << "; every node has one output";
    }
    return static_cast<uint32_t>(nid);
}

// A typed attribute list ["list_xxx", [...]] with one item per node.
const json& TypedList(const json& attrs, const char* key, const char* type, size_t count) {
    std::string where = std::string("attrs.") + key;
    const json& pair = Array(Member(attrs, key, "attrs"), where);
    // The size is tested first, so both pair[0] and pair[1] exist when they are read.
    if (pair.size() != 2 || AsString(pair[0], where) != type) {
        LOG(FATAL) << "graph: " << where << " is not a " << type;
    }
    const json& items = Array(pair[1], where);
    // ParseGraph indexes the list by node id without further checks, so its length must match
    // exactly.
    if (items.size() != count) {
        LOG(FATAL) << "graph: " << where << " has " << items.size() << " items for " << count
                   << " nodes";
    }
    return items;
}

// `index` is the node's own position and the limit for its inputs: node 3 may use nodes 0 to 2,
// and node 0 can have no inputs.
GraphNode ParseNode(const json& value, size_t index) {
    std::string where = "node " + std::to_string(index);
    if (!value.is_object()) LOG(FATAL) << "graph: " << where << " is not an object";
    GraphNode node;
    node.op = AsString(Member(value, "op", where), where + " op");
    node.name = AsString(Member(value, "name", where), where + " name");
    where += " (" + node.name + ")";
    const json& inputs = Array(Member(value, "inputs", where), where + " inputs");
    // Operators only use earlier nodes, which keeps the graph free of cycles.
    for (const json& input : inputs)
        node.inputs.push_back(EntryRef(input, index, where + " input"));
    // Input nodes return here, before attributes are read, so they need neither attrs nor
    // func_name.
    if (node.op == "null") {
        if (!node.inputs.empty()) LOG(FATAL) << "graph: " << where << " is an input with inputs";
        return node;
    }
    if (node.op != "tvm_op") LOG(FATAL) << "graph: " << where << " has unknown op " << node.op;
    const json& attrs = Member(value, "attrs", where);
    if (!attrs.is_object()) LOG(FATAL) << "graph: " << where << " attrs is not an object";
    for (const auto& [key, item] : attrs.items()) {
        // Values that are not strings are kept as their JSON text, so the number 1 and the string
        // "1" both satisfy the num_outputs test below.
        node.attrs[key] = item.is_string() ? item.get<std::string>() : item.dump();
    }
    auto func = node.attrs.find("func_name");
    if (func == node.attrs.end() || func->second.empty()) {
        LOG(FATAL) << "graph: " << where << " has no func_name";
    }
    node.func_name = func->second;
    auto num_outputs = node.attrs.find("num_outputs");
    if (num_outputs != node.attrs.end() && num_outputs->second != "1") {
        LOG(FATAL) << "graph: " << where << " has " << num_outputs->second
                   << " outputs; every node has one output";
    }
    auto num_inputs = node.attrs.find("num_inputs");
    // The count is compared as text and only when declared: with two inputs listed, "2" passes and
    // "02" does not.
    if (num_inputs != node.attrs.end() &&
        num_inputs->second != std::to_string(node.inputs.size())) {
        LOG(FATAL) << "graph: " << where << " declares " << num_inputs->second
                   << " inputs but lists " << node.inputs.size();
    }
    return node;
}

std::vector<int64_t> ParseShape(const json& value, size_t index) {
    std::string where = "shape of node " + std::to_string(index);
    const json& dims = Array(value, where);
    if (dims.size() > static_cast<size_t>(kMaxTensorDims)) {
        LOG(FATAL) << "graph: " << where << " has more than " << kMaxTensorDims << " dimensions";
    }
    std::vector<int64_t> shape;
    // Starts at 1 so that an empty shape, a scalar, counts as one element.
    uint64_t elements = 1;
    for (const json& dim : dims) {
        int64_t d = Integer(dim, where);
        // Zero is refused too, so no tensor is empty.
        if (d < 1 || static_cast<uint64_t>(d) > kMaxTensorBytes) {
            LOG(FATAL) << "graph: " << where << " has dimension " << d;
        }
        elements *= static_cast<uint64_t>(d);
        // Tested after every factor, so the running product is within the limit before the next
        // multiplication. It can then reach at most the limit squared, which has to fit 64 bits.
        if (elements > kMaxTensorBytes) LOG(FATAL) << "graph: " << where << " is too large";
        shape.push_back(d);
    }
    return shape;
}

}  // namespace

// Needs both the shape and the type of `eid` to be stored already. Element size rounds up to whole
// bytes: shape [1, 3, 4] with 32-bit elements gives 12 * ((32 + 7) / 8) = 48 bytes, and a 1-bit
// element takes a full byte.
uint64_t EntryBytes(const Graph& graph, uint32_t eid) {
    uint64_t elements = 1;
    for (int64_t d : graph.shapes[eid]) elements *= static_cast<uint64_t>(d);
    DLDataType t = graph.dtypes[eid];
    return elements * ((t.bits * t.lanes + 7) / 8);
}

Graph ParseGraph(const std::string& text) {
    // Parsing is iterative, but attribute values are written back out recursively: the nesting
    // a graph may use is bounded, far above what any graph needs.
    constexpr int max_depth = 64;
    int depth_seen = 0;
    const json::parser_callback_t note_depth = [&](int depth, json::parse_event_t, json&) {
        depth_seen = std::max(depth_seen, depth);
        // Returning true keeps the value; false would drop it from the document.
        return true;
    };
    // The last argument turns exceptions off, so bad syntax yields a discarded value, reported on
    // the next line.
    json root = json::parse(text, note_depth, false);
    if (root.is_discarded()) LOG(FATAL) << "graph: the text is not valid JSON";
    // Has to come before ParseNode, whose dump() call is the recursive step.
    if (depth_seen > max_depth) {
        LOG(FATAL) << "graph: values nested deeper than " << max_depth << " levels";
    }
    if (!root.is_object()) LOG(FATAL) << "graph: the text is not a JSON object";

    Graph graph;
    const json& nodes = Array(Member(root, "nodes", "graph"), "nodes");
    if (nodes.empty()) LOG(FATAL) << "graph: there are no nodes";
    for (size_t i = 0; i < nodes.size(); ++i) graph.nodes.push_back(ParseNode(nodes[i], i));
    size_t n = graph.nodes.size();

    for (const json& value : Array(Member(root, "arg_nodes", "graph"), "arg_nodes")) {
        int64_t nid = Integer(value, "arg_nodes item");
        // The range is tested before nodes[nid] is read.
        if (nid < 0 || static_cast<size_t>(nid) >= n || graph.nodes[nid].op != "null") {
            LOG(FATAL) << "graph: arg_nodes item " << nid << " is not an input node";
        }
        graph.arg_nodes.push_back(static_cast<uint32_t>(nid));
    }
    for (const json& value : Array(Member(root, "heads", "graph"), "heads")) {
        // The limit is the full node count, so any node, even an input, may be a graph output.
        graph.heads.push_back(EntryRef(value, n, "heads item"));
    }
    if (auto it = root.find("node_row_ptr"); it != root.end()) {
        const json& rows = Array(*it, "node_row_ptr");
        bool one_per_node = rows.size() == n + 1;
        for (size_t i = 0; one_per_node && i < rows.size(); ++i) {
            // Row i must hold i, with one closing row: three nodes need [0, 1, 2, 3]. The list is
            // optional, but if present it must agree with the one-output rule.
            one_per_node = rows[i].is_number_integer() && rows[i].get<int64_t>() == int64_t(i);
        }
        if (!one_per_node) LOG(FATAL) << "graph: node_row_ptr does not give one output per node";
    }

    const json& attrs = Member(root, "attrs", "graph");
    if (!attrs.is_object()) LOG(FATAL) << "graph: attrs is not an object";
    const json& shapes = TypedList(attrs, "shape", "list_shape", n);
    for (size_t i = 0; i < n; ++i) graph.shapes.push_back(ParseShape(shapes[i], i));
    const json& dtypes = TypedList(attrs, "dltype", "list_str", n);
    for (size_t i = 0; i < n; ++i) {
        graph.dtypes.push_back(String2DLDataType(AsString(dtypes[i], "dltype item")));
        // ParseShape limited the number of elements only; with the type known, the size in bytes
        // is checked as well.
        if (EntryBytes(graph, static_cast<uint32_t>(i)) > kMaxTensorBytes) {
            LOG(FATAL) << "graph: node " << i << " is too large";
        }
    }
    if (auto it = attrs.find("target"); it != attrs.end()) {
        const json& pair = Array(*it, "attrs.target");
        if (pair.size() != 2) LOG(FATAL) << "graph: attrs.target is not a str";
        // Only the second item of the pair is used. Without this attribute, graph.target keeps its
        // initial value.
        graph.target = AsString(pair[1], "attrs.target");
    }
    return graph;
}

}  // namespace runtime
}  // namespace tvm
