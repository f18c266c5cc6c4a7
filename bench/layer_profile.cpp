/*
 * Builds a per-layer comparison of two engines' times in one LayerTable. ReadGraphLayers has to
 * come first, since it resets the table and fixes the layer order and head indices that the other
 * steps look up. The two Add functions then fill in times from text already in memory, one
 * matching rows by node name, the other by the index inside a kernel's name. Both add to what the
 * table holds, so a second call on the same table sums its means onto the first. LayersByLoss
 * ranks a copy at the end.
 */
#include "bench/layer_profile.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

using nlohmann::json;

namespace {

// The layer a kernel of ONNX Runtime's trace belongs to ("/ops.K/..." or "outK_..."), or -1.
long LayerOfKernel(const std::string& name, const LayerTable& table) {
    auto number_at = [&](size_t at, long& value) {
        size_t end = at;
        while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
        // At most nine digits are accepted, so the value fits a long even where that has 32 bits.
        if (end == at || end - at > 9) return false;
        value = std::atol(name.substr(at, end - at).c_str());
        return true;
    };
    long k = -1;
    // "/ops.12/Conv_kernel_time" yields 12, which is a layer index directly; "out1_..." goes
    // through heads[1] instead. An index past the end gives -1.
    if (name.rfind("/ops.", 0) == 0 && number_at(5, k))
        return k < static_cast<long>(table.layers.size()) ? k : -1;
    if (name.rfind("out", 0) == 0 && number_at(3, k))
        return k < static_cast<long>(table.heads.size()) ? static_cast<long>(table.heads[k]) : -1;
    return -1;
}

}  // namespace

bool ReadGraphLayers(const std::string& deploy_json, LayerTable& table, std::string& why) {
    table = LayerTable{};
    const json graph = json::parse(deploy_json, nullptr, false);
    // With exceptions turned off, malformed text parses to a discarded value, which is not an
    // object and so fails here.
    if (!graph.is_object() || !graph.contains("nodes") || !graph["nodes"].is_array() ||
        !graph.contains("heads") || !graph["heads"].is_array()) {
        why = "the graph has no node and head lists";
        return false;
    }
    std::map<size_t, size_t> layer_of_node;
    const json& nodes = graph["nodes"];
    for (size_t i = 0; i < nodes.size(); ++i) {
        const json& node = nodes[i];
        if (!node.is_object() || !node.value("name", json()).is_string()) {
            why = "node " + std::to_string(i) + " has no name";
            return false;
        }
        // Null nodes get no layer, so node and layer numbers drift apart: with nodes null, op,
        // null, op, node 3 is layer 1. Heads hold node numbers, hence the map.
        if (node.value("op", "") == "null") continue;
        layer_of_node[i] = table.layers.size();
        LayerTime layer;
        layer.name = node["name"];
        table.layers.push_back(layer);
    }
    for (const json& head : graph["heads"]) {
        const auto found = head.is_array() && !head.empty() && head[0].is_number_unsigned()
                               ? layer_of_node.find(head[0].get<size_t>())
                               : layer_of_node.end();
        if (found == layer_of_node.end()) {
            why = "an output is not an operator node's";
            return false;
        }
        table.heads.push_back(found->second);
    }
    return true;
}

bool AddRuntimeProfiles(LayerTable& table, const std::vector<std::string>& csvs, std::string& why) {
    std::map<std::string, LayerTime*> by_name;
    // The pointers stay valid because table.layers is not resized below.
    for (LayerTime& layer : table.layers) by_name[layer.name] = &layer;
    for (const std::string& csv : csvs) {
        std::istringstream lines(csv);
        std::string line;
        std::getline(lines, line);  // header
        while (std::getline(lines, line)) {
            if (line.empty()) continue;
            const size_t op_at = line.find(',');
            const size_t us_at = op_at == std::string::npos ? op_at : line.find(',', op_at + 1);
            const size_t quote = line.find('"');
            const auto layer = by_name.find(line.substr(0, op_at));
            if (us_at == std::string::npos || layer == by_name.end()) {
                // Rows before this one have already been added, so the table is partly filled on
                // failure.
                why = "the runtime's report names no node of the graph: " + line;
                return false;
            }
            layer->second->op = line.substr(op_at + 1, us_at - op_at - 1);
            // atof stops at the comma after the number. Two reports of 10 and 14 add 5 and 7,
            // giving the mean 12.
            layer->second->ours_us += std::atof(line.c_str() + us_at + 1) / csvs.size();
            // Takes the text between the first quote and the line's last character, which is
            // assumed to be the closing quote.
            if (quote != std::string::npos && line.size() > quote + 1)
                layer->second->shapes = line.substr(quote + 1, line.size() - quote - 2);
        }
    }
    return true;
}

bool AddReferenceTrace(LayerTable& table, const std::string& trace_json, std::string& why) {
    const json trace = json::parse(trace_json, nullptr, false);
    if (!trace.is_array()) {
        why = "the trace is not a list of events";
        return false;
    }
    // Runs as (start, end) in the trace's microseconds.
    std::vector<std::pair<double, double>> runs;
    for (const json& event : trace)
        if (event.is_object() && event.value("cat", "") == "Session" &&
            event.value("name", "") == "model_run")
            runs.emplace_back(event.value("ts", 0.0),
                              event.value("ts", 0.0) + event.value("dur", 0.0));
    // Two runs are the minimum: the first is left out, and the divisor below must not be zero.
    if (runs.size() < 2) {
        why = "the trace holds fewer than two runs";
        return false;
    }
    std::sort(runs.begin(), runs.end());
    const double first_end = runs.front().second;
    const double counted = static_cast<double>(runs.size() - 1);
    for (const json& event : trace) {
        if (!event.is_object() || event.value("cat", "") != "Node") continue;
        const std::string name = event.value("name", "");
        // Kernels are assigned to runs by start time alone, so anything starting up to the first
        // run's end is dropped, as is an event without a timestamp.
        if (!name.ends_with("_kernel_time") || event.value("ts", 0.0) <= first_end) continue;
        const double us = event.value("dur", 0.0) / counted;
        const long layer = LayerOfKernel(name, table);
        if (layer < 0)
            table.reference_other_us += us;
        else
            table.layers[layer].reference_us += us;
    }
    return true;
}

std::vector<LayerTime> LayersByLoss(const LayerTable& table) {
    std::vector<LayerTime> sorted = table.layers;
    // The stable sort keeps graph order among equal losses. A layer at 120 against 80 (loss 40)
    // precedes one at 30 against 50 (loss -20).
    std::stable_sort(sorted.begin(), sorted.end(), [](const LayerTime& a, const LayerTime& b) {
        return a.ours_us - a.reference_us > b.ours_us - b.reference_us;
    });
    return sorted;
}
