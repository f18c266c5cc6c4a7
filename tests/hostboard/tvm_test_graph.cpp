/*
 * Builds small graphs in memory and turns them into the two inputs an executor takes: a JSON text
 * and a binary parameter blob. Nodes are appended one by one, and the index that each call returns
 * is how later operators and outputs refer to them, so a graph is written down in the order in
 * which it can run. MakeExecutor then loads the kernel library, creates the executor from the JSON
 * and loads the blob into it. Several tests patch the JSON by exact text and the blob by byte
 * offset, so a change in spacing, field order or field width here breaks them.
 */
#include "tests/hostboard/tvm_test_graph.h"

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "tvm/runtime/registry.h"

namespace tvmtest {

namespace {

// Appends the value's bytes in the machine's own order. Callers name T explicitly because it fixes
// the field's width: Put<uint64_t>(out, 0) writes 8 bytes, while a deduced int would write 4.
template <typename T>
void Put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string ShapeJson(const std::vector<int64_t>& shape) {
    std::ostringstream text;
    text << "[";
    for (size_t i = 0; i < shape.size(); ++i) text << (i ? ", " : "") << shape[i];
    text << "]";
    return text.str();
}

}  // namespace

// The op "null" marks a node that is fed from outside. Nodes are only ever appended, so the
// returned index stays valid.
int GraphBuilder::Input(const std::string& name, Tensor tensor) {
    nodes_.push_back({"null", name, {}, {}, std::move(tensor)});
    return static_cast<int>(nodes_.size()) - 1;
}

int GraphBuilder::Param(const std::string& name, Tensor tensor, std::vector<float> values) {
    // The tensor is copied here and moved only on the next line; the other order would store an
    // emptied shape. In the graph a parameter is an ordinary input, and only the blob gives it
    // values.
    params_.push_back({name, {tensor, std::move(values)}});
    return Input(name, std::move(tensor));
}

int GraphBuilder::Op(const std::string& func_name, std::vector<int> inputs, Tensor output,
                     std::vector<std::pair<std::string, std::string>> attrs) {
    // func_name goes in front of the caller's attributes, so it is written first.
    attrs.insert(attrs.begin(), {"func_name", func_name});
    // The suffix is the index the node is about to get, which keeps names unique: the convolution
    // in ConvGraph is node 3, "conv2d_3".
    std::string name = func_name + "_" + std::to_string(nodes_.size());
    nodes_.push_back({"tvm_op", name, std::move(inputs), std::move(attrs), std::move(output)});
    return static_cast<int>(nodes_.size()) - 1;
}

// Names and attribute values are written as they are, without escaping, so they must not contain
// quotes or backslashes.
std::string GraphBuilder::Json(const std::string& target) const {
    std::ostringstream text;
    text << "{\"nodes\": [";
    for (size_t i = 0; i < nodes_.size(); ++i) {
        const Node& node = nodes_[i];
        text << (i ? ", " : "") << "{\"op\": \"" << node.op << "\", \"name\": \"" << node.name
             << "\", ";
        if (node.op != "null") {
            text << "\"attrs\": {";
            for (size_t a = 0; a < node.attrs.size(); ++a) {
                text << (a ? ", " : "") << "\"" << node.attrs[a].first << "\": \""
                     << node.attrs[a].second << "\"";
            }
            text << "}, ";
        }
        text << "\"inputs\": [";
        for (size_t k = 0; k < node.inputs.size(); ++k) {
            // The second number selects the producer's output, 0 throughout because each node has
            // one.
            text << (k ? ", " : "") << "[" << node.inputs[k] << ", 0, 0]";
        }
        text << "]}";
    }
    text << "], \"arg_nodes\": [";
    bool first = true;
    for (size_t i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i].op != "null") continue;
        text << (first ? "" : ", ") << i;
        first = false;
    }
    text << "], \"heads\": [";
    for (size_t i = 0; i < heads_.size(); ++i)
        text << (i ? ", " : "") << "[" << heads_[i] << ", 0, 0]";
    text << "], \"node_row_ptr\": [";
    // Node i's outputs start at entry i as each node has one, and a final entry closes the last
    // range: four nodes give 0, 1, 2, 3, 4.
    for (size_t i = 0; i <= nodes_.size(); ++i) text << (i ? ", " : "") << i;
    text << "], \"attrs\": {\"dltype\": [\"list_str\", [";
    for (size_t i = 0; i < nodes_.size(); ++i)
        text << (i ? ", " : "") << "\"" << nodes_[i].tensor.dtype << "\"";
    text << "]], \"shape\": [\"list_shape\", [";
    for (size_t i = 0; i < nodes_.size(); ++i)
        text << (i ? ", " : "") << ShapeJson(nodes_[i].tensor.shape);
    text << "]], \"storage_id\": [\"list_int\", [";
    // Each node gets a storage id of its own, so no two tensors share memory.
    for (size_t i = 0; i < nodes_.size(); ++i) text << (i ? ", " : "") << i;
    text << "]], \"target\": [\"str\", \"" << target << "\"]}}";
    return text.str();
}

std::string GraphBuilder::Params() const { return ParamBlob(params_); }

// Writes a header, the names, and then the arrays in the same order, which is how a name finds its
// array. The count appears twice, once before each list, and the two must agree.
std::string ParamBlob(
    const std::vector<std::pair<std::string, std::pair<Tensor, std::vector<float>>>>& params) {
    std::string out;
    Put<uint64_t>(out, 0xF7E58D4F05049CB7);
    Put<uint64_t>(out, 0);
    Put<uint64_t>(out, params.size());
    for (const auto& [name, value] : params) {
        Put<uint64_t>(out, name.size());
        out += name;
    }
    Put<uint64_t>(out, params.size());
    for (const auto& [name, value] : params) {
        const auto& [tensor, data] = value;
        Put<uint64_t>(out, 0xDD5E40F096B4A13F);
        Put<uint64_t>(out, 0);
        // Device type 1 with id 0 is the CPU. The type below, code 2 with 32 bits and 1 lane, is
        // float32; it is fixed, whatever the tensor's dtype says, because the values are floats.
        Put<int32_t>(out, 1);
        Put<int32_t>(out, 0);
        Put<int32_t>(out, static_cast<int32_t>(tensor.shape.size()));
        Put<uint8_t>(out, 2);
        Put<uint8_t>(out, 32);
        Put<uint16_t>(out, 1);
        for (int64_t d : tensor.shape) Put<int64_t>(out, d);
        // The size comes from the values and not from the shape, so the caller has to keep the two
        // in step: 8 * 4 * 9 floats give 1152 bytes.
        Put<int64_t>(out, static_cast<int64_t>(data.size() * sizeof(float)));
        out.append(reinterpret_cast<const char*>(data.data()), data.size() * sizeof(float));
    }
    return out;
}

std::string DeploySo() { return DEPLOY_SO; }

// Deletes what an earlier run left under this name, so tests that may run at the same time need
// different names.
std::filesystem::path TempDir(const std::string& name) {
    std::filesystem::path dir = std::filesystem::path(TEST_TEMP_DIR) / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

void WriteFile(const std::filesystem::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::vector<float> ReadFloats(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Rounds down, so 10 bytes give 2 floats and the last 2 bytes are ignored.
    std::vector<float> values(data.size() / sizeof(float));
    std::memcpy(values.data(), data.data(), values.size() * sizeof(float));
    return values;
}

std::filesystem::path ModelDir(const std::string& name, const std::string& json,
                               const std::string& params) {
    std::filesystem::path dir = TempDir(name);
    WriteFile(dir / "deploy.json", json);
    WriteFile(dir / "deploy.params", params);
    // create_symlink throws if the link already exists; TempDir has just emptied the directory, so
    // repeated runs work.
    std::filesystem::create_symlink(DeploySo(), dir / "deploy.so");
    return dir;
}

tvm::runtime::Module MakeExecutor(const std::string& json, const std::string& params,
                                  int device_type) {
    tvm::runtime::Module lib = tvm::runtime::Module::LoadFromFile(DeploySo(), "");
    const tvm::runtime::PackedFunc* create =
        tvm::runtime::Registry::Get("tvm.graph_executor_debug.create");
    tvm::runtime::Module executor = (*create)(json, lib, device_type, 0);
    // Loading comes after creation because the blob's names and shapes are checked against the
    // graph's inputs. The byte array only points into `params`.
    executor.GetFunction("load_params")(TVMByteArray{params.data(), params.size()});
    return executor;
}

// The same seed and range give the same values on each call. Values lie from lo up to, but not
// including, hi.
std::vector<float> RandomValues(size_t count, uint32_t seed, float lo, float hi) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(lo, hi);
    std::vector<float> values(count);
    for (float& v : values) v = distribution(generator);
    return values;
}

// Nodes 0 to 2 are the picture, weight and bias, node 3 the convolution. Padding 1 with a 3x3
// kernel keeps the 6x6 size: 6 + 1 + 1 - 3 + 1 = 6. The format tests rely on these names, shapes
// and indices.
GraphBuilder ConvGraph(const std::string& activation) {
    GraphBuilder g;
    int data = g.Input("images", {{1, 4, 6, 6}});
    int w = g.Param("p0", {{8, 4, 3, 3}}, RandomValues(8 * 4 * 9, 1));
    int b = g.Param("p1", {{8}}, RandomValues(8, 2));
    g.Output(g.Op("conv2d", {data, w, b}, {{1, 8, 6, 6}},
                  {{"kernel", "[3, 3]"},
                   {"strides", "[1, 1]"},
                   {"padding", "[1, 1, 1, 1]"},
                   {"groups", "1"},
                   {"activation", activation}}));
    return g;
}

}  // namespace tvmtest
