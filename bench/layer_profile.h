// Per-layer times of the model runtime beside ONNX Runtime's on the same network. The runtime's
// debug executor reports each operator node (CSV); ONNX Runtime's profiler writes a trace (JSON)
// whose kernels carry the name of the layer module they came from: the ONNX network is exported
// from a module whose ops.K is the graph's K-th operator node, and whose outputs outK are the
// graph's heads. A kernel fused from several nodes counts for the node whose name it kept.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

struct LayerTime {
    std::string name, op, shapes;          // the graph's node
    double ours_us = 0, reference_us = 0;  // mean per run
};

struct LayerTable {
    std::vector<LayerTime> layers;  // operator nodes in graph order
    std::vector<size_t> heads;      // layer index of each graph output
    double reference_other_us = 0;  // ONNX Runtime kernels of no layer (layout reorders), per run
};

// The operator nodes and outputs of a graph (deploy.json); false with the reason on bad input.
bool ReadGraphLayers(const std::string& deploy_json, LayerTable& table, std::string& why);

// Adds the runtime's report of `runs` profiled runs, each a CSV as the debug executor writes
// it (a header line, then name, operator, duration in microseconds, ..., quoted argument
// shapes), as the mean per run. False with the reason when a row names no node of the graph.
bool AddRuntimeProfiles(LayerTable& table, const std::vector<std::string>& csvs, std::string& why);

// Adds ONNX Runtime's trace, leaving out its first run (allocations, caches); the mean per run.
bool AddReferenceTrace(LayerTable& table, const std::string& trace_json, std::string& why);

// The layers by how much longer the runtime takes than ONNX Runtime, the largest loss first.
std::vector<LayerTime> LayersByLoss(const LayerTable& table);
