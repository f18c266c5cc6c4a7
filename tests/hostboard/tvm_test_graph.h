// Test helpers for the model runtime: small executor graphs and parameter blobs written from
// code, model directories with the built deploy.so, and an executor made from them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tvm/runtime/module.h"

namespace tvmtest {

// One tensor of a test graph: name, shape, element type and, for parameters, the values.
struct Tensor {
    std::vector<int64_t> shape;
    std::string dtype = "float32";
};

// Builds deploy.json text: inputs, parameters and operators, one output per node.
class GraphBuilder {
public:
    // A graph input or parameter node; returns its node id.
    int Input(const std::string& name, Tensor tensor);
    int Param(const std::string& name, Tensor tensor, std::vector<float> values);
    // An operator node; attributes are strings as in the graph's JSON form.
    int Op(const std::string& func_name, std::vector<int> inputs, Tensor output,
           std::vector<std::pair<std::string, std::string>> attrs = {});
    void Output(int node) { heads_.push_back(node); }

    std::string Json(const std::string& target = "kpx") const;
    std::string Params() const;

private:
    struct Node {
        std::string op, name;
        std::vector<int> inputs;
        std::vector<std::pair<std::string, std::string>> attrs;
        Tensor tensor;
    };
    std::vector<Node> nodes_;
    std::vector<int> heads_;
    std::vector<std::pair<std::string, std::pair<Tensor, std::vector<float>>>> params_;
};

// A parameter blob of float32 arrays, in the executor's NDArray-list form.
std::string ParamBlob(
    const std::vector<std::pair<std::string, std::pair<Tensor, std::vector<float>>>>& params);

// The deploy.so the build made.
std::string DeploySo();

// A fresh directory under the test's temporary folder.
std::filesystem::path TempDir(const std::string& name);

// A model directory with the given graph and parameter texts and a link to deploy.so.
std::filesystem::path ModelDir(const std::string& name, const std::string& json,
                               const std::string& params);

void WriteFile(const std::filesystem::path& path, const std::string& data);
std::vector<float> ReadFloats(const std::filesystem::path& path);

// An executor from graph text on the given device type, with the parameters loaded.
tvm::runtime::Module MakeExecutor(const std::string& json, const std::string& params,
                                  int device_type = 1);

// Deterministic values in [lo, hi).
std::vector<float> RandomValues(size_t count, uint32_t seed, float lo = -1.0f, float hi = 1.0f);

// images (1x4x6x6) -> conv2d 3x3 with the given activation -> output 1x8x6x6.
GraphBuilder ConvGraph(const std::string& activation);

}  // namespace tvmtest
