// The per-layer comparison: the graph's layers and outputs, the runtime's reports averaged over
// runs, ONNX Runtime's kernels given to the layers their names come from (the first run left
// out), and the refusals of what does not fit.
#include "bench/layer_profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An input, three operator nodes; the second and the third are the outputs.
const std::string kGraph = R"({"nodes": [
    {"op": "null", "name": "images"}, {"op": "tvm_op", "name": "conv_0"},
    {"op": "tvm_op", "name": "pool_0"}, {"op": "tvm_op", "name": "conv_1"}],
    "heads": [[3, 0, 0], [2, 0, 0]]})";

// Builds a CSV report with one row per operator node of kGraph. The shapes field is quoted because
// it holds commas itself, so splitting a row at every comma would cut it apart.
std::string Report(double conv0, double pool0, double conv1) {
    return "Name,Op,Duration (us),Percent,Device,Count,Argument Shapes\n"
           "conv_0,conv2d," +
           std::to_string(conv0) +
           ",50.0,cpu0,1,\"float32[1, 3, 8, 8], float32[4, 3, 3, 3]\"\n"
           "pool_0,max_pool2d," +
           std::to_string(pool0) +
           ",10.0,cpu0,1,\"float32[1, 4, 8, 8]\"\n"
           "conv_1,conv2d," +
           std::to_string(conv1) + ",40.0,cpu0,1,\"float32[1, 4, 4, 4]\"\n";
}

// The suffix _kernel_time is added here, so callers pass the bare name. An event without that
// suffix has to be written out by hand, as the fence event below is.
std::string Kernel(const std::string& name, double ts, double dur) {
    return R"({"cat": "Node", "name": ")" + name + R"(_kernel_time", "ts": )" + std::to_string(ts) +
           R"(, "dur": )" + std::to_string(dur) + "}";
}

// The event covers ts to ts + dur. A kernel belongs to the run whose span holds its start, so ts
// values in a test must be chosen to fall inside the intended run.
std::string ModelRun(double ts, double dur) {
    return R"({"cat": "Session", "name": "model_run", "ts": )" + std::to_string(ts) +
           R"(, "dur": )" + std::to_string(dur) + "}";
}

LayerTable Layers() {
    LayerTable table;
    std::string why;
    // EXPECT rather than ASSERT, since ASSERT returns without a value and compiles only in void
    // functions.
    EXPECT_TRUE(ReadGraphLayers(kGraph, table, why)) << why;
    return table;
}

TEST(LayerProfile, GraphGivesItsOperatorNodesAndOutputs) {
    const LayerTable table = Layers();
    ASSERT_EQ(table.layers.size(), 3u);
    EXPECT_EQ(table.layers[0].name, "conv_0");
    EXPECT_EQ(table.layers[2].name, "conv_1");
    // Heads index the layers, not the graph's nodes: the input node is no layer, so nodes 3 and 2
    // become 2 and 1, in the graph's order.
    EXPECT_EQ(table.heads, (std::vector<size_t>{2, 1}));
}

TEST(LayerProfile, RuntimeReportsAreAveragedOverTheRuns) {
    LayerTable table = Layers();
    std::string why;
    ASSERT_TRUE(AddRuntimeProfiles(table, {Report(100, 10, 40), Report(300, 30, 60)}, why)) << why;
    // The mean over both reports: (100 + 300) / 2 = 200.
    EXPECT_DOUBLE_EQ(table.layers[0].ours_us, 200);
    EXPECT_DOUBLE_EQ(table.layers[1].ours_us, 20);
    EXPECT_DOUBLE_EQ(table.layers[2].ours_us, 50);
    EXPECT_EQ(table.layers[0].op, "conv2d");
    // The quotes are gone and the inner commas kept.
    EXPECT_EQ(table.layers[0].shapes, "float32[1, 3, 8, 8], float32[4, 3, 3, 3]");
}

TEST(LayerProfile, ReferenceKernelsGoToTheLayersTheirNamesComeFrom) {
    LayerTable table = Layers();
    std::string why;
    // Three runs; the first (up to 100) is left out, the other two are averaged.
    const std::string trace =
        "[" + ModelRun(0, 100) + "," + Kernel("/ops.0/act/Relu_output_0", 10, 999) + "," +
        ModelRun(200, 100) + "," + ModelRun(400, 100) + "," +
        Kernel("/ops.0/conv/Conv_output_0_nchwc", 210, 60) + "," +
        Kernel("/ops.0/act/Mul/QuickGeluFusion/", 220, 20) + "," +
        Kernel("/ops.0/conv/Conv_output_0_nchwc", 410, 80) + "," +
        Kernel("/ops.1/pool/MaxPool_output_0", 230, 8) + "," + Kernel("out0_nchwc", 240, 30) + "," +
        Kernel("ReorderOutput_token_9", 250, 12) + "," + Kernel("/ops.7/beyond", 260, 4) + "," +
        R"({"cat": "Node", "name": "/ops.1/fence_before", "ts": 270, "dur": 500})" + "]";
    ASSERT_TRUE(AddReferenceTrace(table, trace, why)) << why;
    // The sum is divided by the two counted runs, not by the three kernels: 160 / 2 = 80. The 999
    // at time 10 lies in the first run and is left out.
    EXPECT_DOUBLE_EQ(table.layers[0].reference_us, (60 + 20 + 80) / 2.0);
    // A kernel seen in just one counted run is still divided by both: 8 / 2 = 4.
    EXPECT_DOUBLE_EQ(table.layers[1].reference_us, 4);
    EXPECT_DOUBLE_EQ(table.layers[2].reference_us, 15);  // out0 is conv_1's output
    // Kernels that fit no layer collect here: one name carries no layer number, and ops.7 lies
    // past the three layers. The fence event's 500 is counted nowhere.
    EXPECT_DOUBLE_EQ(table.reference_other_us, (12 + 4) / 2.0);
}

TEST(LayerProfile, LayersAreSortedByTheRuntimesLoss) {
    LayerTable table = Layers();
    table.layers[0].ours_us = 100, table.layers[0].reference_us = 90;   // +10
    table.layers[1].ours_us = 10, table.layers[1].reference_us = 40;    // -30
    table.layers[2].ours_us = 200, table.layers[2].reference_us = 150;  // +50
    // The order follows the signed difference, largest first: 50, 10, -30. By absolute size pool_0
    // would come second.
    const std::vector<LayerTime> sorted = LayersByLoss(table);
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted[0].name, "conv_1");
    EXPECT_EQ(sorted[1].name, "conv_0");
    EXPECT_EQ(sorted[2].name, "pool_0");
}

TEST(LayerProfile, WhatDoesNotFitIsRefusedWithTheReason) {
    // An empty report or trace means that step is skipped for the case.
    struct Case {
        const char* what;
        std::string graph, report, trace, reason;
    };
    const Case cases[] = {
        {"graph that is not JSON", "{nodes", "", "", "no node and head lists"},
        {"output of the input node", R"({"nodes": [{"op": "null", "name": "images"}],
            "heads": [[0, 0, 0]]})",
         "", "", "not an operator node's"},
        {"node without a name", R"({"nodes": [{"op": "tvm_op"}], "heads": []})", "", "",
         "node 0 has no name"},
        {"report of another graph", kGraph,
         "Name,Op,Duration (us)\nconv_9,conv2d,5.0,1,cpu0,1,\"\"\n", "", "names no node"},
        {"report row without a duration", kGraph, "Name,Op\nconv_0\n", "", "names no node"},
        {"trace that is not a list", kGraph, "", R"({"cat": "Node"})", "not a list of events"},
        {"trace of one run", kGraph, "", "[" + ModelRun(0, 10) + "]", "fewer than two runs"},
    };
    for (const Case& c : cases) {
        LayerTable table;
        std::string why;
        bool ok = ReadGraphLayers(c.graph, table, why);
        // The first refusal stops the chain, so why keeps the reason of the step that failed.
        if (ok && !c.report.empty()) ok = AddRuntimeProfiles(table, {c.report}, why);
        if (ok && !c.trace.empty()) ok = AddReferenceTrace(table, c.trace, why);
        EXPECT_FALSE(ok) << c.what;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    }
}

}  // namespace
