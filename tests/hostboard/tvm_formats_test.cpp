// The graph and parameter readers refuse truncated and malformed files with a message, and the
// packed-function arguments check what they carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "tests/hostboard/tvm_test_graph.h"
#include "tvm/runtime/logging.h"
#include "tvm/runtime/ndarray.h"
#include "tvm/runtime/packed_func.h"
#include "tvm/runtime/profiling.h"

namespace {

using tvmtest::GraphBuilder;

// input -> conv2d(3x3) -> output, with its parameters.
std::string ErrorOf(const std::function<void()>& action) {
    // Only tvm::runtime::Error is turned into text; another exception type escapes and fails the
    // test. An empty result means the action finished, and since no expected message is found in
    // an empty string, a missing refusal fails the caller's check.
    try {
        action();
    } catch (const tvm::runtime::Error& e) {
        return e.what();
    }
    return "";
}

TEST(ParamBlobTest, EveryTruncationIsRefusedAndLeavesParametersAsTheyWere) {
    GraphBuilder g = tvmtest::ConvGraph("relu");
    std::string blob = g.Params();
    tvm::runtime::Module executor = tvmtest::MakeExecutor(g.Json(), blob);
    // Input 1 is the weight "p0": ConvGraph adds "images" as node 0, "p0" as node 1 and "p1" as
    // node 2. Its shape {8, 4, 3, 3} gives the 8 * 4 * 9 = 288 floats read below.
    tvm::runtime::NDArray weight = executor.GetFunction("get_input")(1);
    std::vector<float> before(8 * 4 * 9);
    weight.CopyToBytes(before.data(), before.size() * sizeof(float));

    // The loop ends one byte short of the whole blob, so each length from 0 on is a real
    // truncation, whether it falls inside a field or exactly between two of them.
    for (size_t length = 0; length < blob.size(); ++length) {
        std::string cut = blob.substr(0, length);
        std::string message = ErrorOf([&] {
            executor.GetFunction("load_params")(TVMByteArray{cut.data(), cut.size()});
        });
        // ASSERT rather than EXPECT ends the test at the first bad length instead of reporting one
        // failure for each remaining length.
        ASSERT_NE(message.find("params:"), std::string::npos) << "length " << length;
    }
    std::vector<float> after(before.size());
    weight.CopyToBytes(after.data(), after.size() * sizeof(float));
    EXPECT_EQ(before, after);
}

TEST(ParamBlobTest, MalformedBlobsNameTheirProblem) {
    GraphBuilder g = tvmtest::ConvGraph("relu");
    std::string good = g.Params();
    // Overwrites the first `bytes` bytes of the value at `offset` in a fresh copy, so the cases
    // don't affect each other. On a little-endian machine a 4-byte patch takes the low half:
    // uint64_t(-1) becomes an int32 of -1.
    auto patched = [&](size_t offset, uint64_t value, size_t bytes) {
        std::string blob = good;
        std::memcpy(blob.data() + offset, &value, bytes);
        return blob;
    };
    // Magic, reserved and count, then the names "p0" and "p1" with their lengths.
    size_t names_end = 24 + (8 + 2) + (8 + 2);
    // `what` only labels a failure; `message` is a part of the error text that must appear, so a
    // blob refused for a different reason also fails.
    struct Case {
        const char* what;
        std::string blob;
        const char* message;
    };
    // names_end is 24 + 10 + 10 = 44, where the array count stands; the first array starts at 52.
    // Its magic, reserved word and device take 24 bytes, which puts ndim at 76. Type and four
    // 8-byte dimensions follow, so the data size lies at 52 + 32 + 32 = 108. The offsets must
    // change together with ParamBlob and with the names and shapes in ConvGraph.
    std::vector<Case> cases = {
        {"bad list magic", patched(0, 1, 8), "bad magic"},
        {"huge name count", patched(16, uint64_t{1} << 60, 8), "name count"},
        {"array count differs", patched(names_end, 3, 8), "names for 3 arrays"},
        {"bad array magic", patched(names_end + 8, 7, 8), "bad magic"},
        {"negative ndim", patched(names_end + 8 + 24, uint64_t(-1), 4), "dimensions"},
        {"data size differs", patched(names_end + 8 + 32 + 4 * 8, 12, 8), "declares 12 bytes"},
        {"trailing bytes", good + "x", "after the last array"},
        {"unknown name", tvmtest::ParamBlob({{"p9", {{{8}}, std::vector<float>(8)}}}),
         "not an input"},
        {"wrong shape", tvmtest::ParamBlob({{"p1", {{{9}}, std::vector<float>(9)}}}),
         "does not match"},
    };
    // One executor serves all cases, because each load is expected to be refused. It is built from
    // the good blob, so only the blob under test can be at fault.
    tvm::runtime::Module executor = tvmtest::MakeExecutor(g.Json(), good);
    for (const Case& c : cases) {
        std::string message = ErrorOf([&] {
            executor.GetFunction("load_params")(TVMByteArray{c.blob.data(), c.blob.size()});
        });
        EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
    }
}

TEST(GraphTest, MalformedGraphsAreRefusedWithAMessage) {
    std::string good = tvmtest::ConvGraph("relu").Json();
    // Changes the first match only, and the text must agree with GraphBuilder::Json down to the
    // spaces. Thus "[1, 4, 6, 6]" hits the shape of "images", and "conv2d" in quotes hits
    // func_name, as the node's own name is "conv2d_3". Text that isn't found is reported by the
    // EXPECT.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string json = good;
        size_t at = json.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return json.replace(at, from.size(), to);
    };
    struct Case {
        const char* what;
        std::string json;
        const char* message;
    };
    // The graph has nodes 0 to 2 as inputs and node 3 as the convolution, its only head. Node 4
    // and head 7 therefore don't exist, arg node 3 is an operator, and removing one shape leaves
    // three for four nodes. The huge tensor has 2^48 * 6 elements, which still fits in 64 bits, so
    // it has to be refused for its size and not because a product wrapped.
    std::vector<Case> cases = {
        {"empty", "", "not valid JSON"},
        {"cut short", good.substr(0, good.size() / 2), "not valid JSON"},
        {"not an object", "[1, 2]", "not a JSON object"},
        {"no nodes", replace("\"nodes\"", "\"nodez\""), "no \"nodes\""},
        {"forward input", replace("[[0, 0, 0], [1, 0, 0]", "[[4, 0, 0], [1, 0, 0]"),
         "out of range"},
        {"second output", replace("[[0, 0, 0], [1, 0, 0]", "[[0, 1, 0], [1, 0, 0]"), "one output"},
        {"head out of range", replace("\"heads\": [[3", "\"heads\": [[7"), "out of range"},
        {"arg node is an operator", replace("\"arg_nodes\": [0", "\"arg_nodes\": [3"),
         "not an input node"},
        {"shape list too short", replace("[1, 4, 6, 6], ", ""), "items for 4 nodes"},
        {"negative dimension", replace("[1, 4, 6, 6]", "[1, -4, 6, 6]"), "dimension -4"},
        {"huge tensor", replace("[1, 4, 6, 6]", "[65536, 65536, 65536, 6]"), "too large"},
        {"unknown type", replace("\"float32\"", "\"float33\""), "unknown data type"},
        {"unknown op", replace("\"tvm_op\"", "\"python\""), "unknown op"},
        {"no func_name", replace("\"func_name\"", "\"function\""), "no func_name"},
        {"unknown operator", replace("\"conv2d\"", "\"conv9d\""), "not in the operator library"},
        // Attribute values are written back out recursively: a deep nesting would overflow the
        // stack.
        {"attribute nested 100000 levels deep",
         replace("\"func_name\": \"conv2d\"",
                 "\"func_name\": \"conv2d\", \"deep\": " + std::string(100000, '[') +
                     std::string(100000, ']')),
         "nested deeper than 64 levels"},
        {"wrong num_inputs",
         replace("\"func_name\": \"conv2d\"", "\"func_name\": \"conv2d\", \"num_inputs\": \"2\""),
         "declares 2 inputs"},
    };
    for (const Case& c : cases) {
        // The parameters are good ones, and MakeExecutor creates the graph before it loads them,
        // so the expected error comes from the JSON.
        std::string message =
            ErrorOf([&] { tvmtest::MakeExecutor(c.json, tvmtest::ConvGraph("relu").Params()); });
        EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
    }
}

TEST(PackedFuncTest, ArgumentsAreChecked) {
    tvm::runtime::PackedFunc echo([](tvm::runtime::TVMArgs args, tvm::runtime::TVMRetValue* rv) {
        *rv = static_cast<int64_t>(args[0]);
    });
    // 2^62 fits in an int64_t and must survive the round trip, while 2^63 on the next line is one
    // more than the largest int64_t and must be refused instead of turning negative.
    EXPECT_EQ(static_cast<int64_t>(echo(uint64_t{1} << 62)), int64_t{1} << 62);
    EXPECT_NE(ErrorOf([&] { echo(uint64_t{1} << 63); }).find("does not fit"), std::string::npos);
    EXPECT_NE(ErrorOf([&] { echo("text"); }).find("expected an int"), std::string::npos);
    EXPECT_NE(ErrorOf([&] { echo(); }).find("missing"), std::string::npos);
    EXPECT_NE(ErrorOf([] { tvm::runtime::PackedFunc()(); }).find("empty function"),
              std::string::npos);
}

TEST(ProfileTest, ReportHoldsEveryNodeWithItsTime) {
    GraphBuilder g = tvmtest::ConvGraph("relu");
    tvm::runtime::Module executor = tvmtest::MakeExecutor(g.Json(), g.Params());
    tvm::runtime::profiling::Report report = executor.GetFunction("profile")(nullptr, 1);
    // Four nodes but one call: the three inputs run nothing, so only the convolution is timed.
    ASSERT_EQ(report->calls.size(), 1u);
    EXPECT_EQ(report->calls[0].op, "conv2d");
    EXPECT_GT(report->calls[0].duration_us, 0.0);
    std::string table = report->AsTable(true, true, true);
    EXPECT_NE(table.find("Sum"), std::string::npos);
    // These are the shapes of the convolution's first two inputs in order, the picture and then
    // the weight.
    EXPECT_NE(table.find("float32[1, 4, 6, 6], float32[8, 4, 3, 3]"), std::string::npos);
    std::string csv = report->AsCSV();
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1);
    // rfind with position 0 can match only at the very start, so a result of 0 means that the text
    // begins with this header.
    EXPECT_EQ(csv.rfind("Name,Op,Duration (us)", 0), 0u);
}

}  // namespace
