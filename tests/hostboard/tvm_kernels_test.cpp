// Every kernel of deploy.so against a naive reference, on edge shapes, run through the graph
// executor. Inputs of the layout-keeping kernels first pass a 1x1 identity convolution, so that
// they read the convolutions' own layout as in a real network.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <oneapi/dnnl/dnnl.hpp>

#include "tests/hostboard/tvm_test_graph.h"
#include "tvm/runtime/logging.h"
#include "tvm/runtime/ndarray.h"
#include "tvm/runtime/profiling.h"

namespace {

using tvmtest::GraphBuilder;
using tvmtest::Tensor;
using Shape = std::vector<int64_t>;

// Writes the list as the operators' attributes spell it: {3, 3} becomes "[3, 3]" and an empty list
// "[]".
std::string List(std::vector<int64_t> values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

// An empty shape gives 1, the element count of a scalar.
int64_t Count(const Shape& s) {
    int64_t n = 1;
    for (int64_t d : s) n *= d;
    return n;
}

// Runs the graph on `input` and returns output 0 as floats.
std::vector<float> RunGraph(const GraphBuilder& graph, const std::vector<float>& input,
                            const Shape& input_shape) {
    // The executor is built anew for each run, so no state passes from one graph to the next.
    tvm::runtime::Module executor = tvmtest::MakeExecutor(graph.Json(), graph.Params());
    // The DLTensor only borrows the input's values and shape, which the caller keeps alive during
    // the call; the const_casts are there because its pointers are non-const. Null strides mean
    // dense row-major data, here 32-bit floats on the CPU.
    DLTensor tensor{const_cast<float*>(input.data()),
                    {kDLCPU, 0},
                    static_cast<int>(input_shape.size()),
                    {kDLFloat, 32, 1},
                    const_cast<int64_t*>(input_shape.data()),
                    nullptr,
                    0};
    executor.GetFunction("set_input")(0, &tensor);
    executor.GetFunction("run")();
    tvm::runtime::NDArray out = executor.GetFunction("get_output")(0);
    const float* data = static_cast<const float*>(out->data);
    tvm::runtime::ShapeTuple shape = out.Shape();
    // The values are copied into a vector, so the result doesn't depend on the executor or its
    // output array, which go out of scope here.
    return std::vector<float>(data, data + Count(Shape(shape.begin(), shape.end())));
}

// Sizes are compared first because the loop indexes both vectors by got's length. The ASSERTs stop
// at the first bad element, but they leave only this helper and not the calling test. A tolerance
// of 0 asks for equal values.
void ExpectNear(const std::vector<float>& got, const std::vector<float>& want, float tolerance) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], tolerance) << "element " << i;
    }
}

// A 1x1 identity convolution: the values stay, the layout becomes the convolutions' own. With an
// input scale it is int8 (and reads uint8 steps of that scale exactly).
int Identity(GraphBuilder& g, int node, const Shape& shape, const std::string& input_scale = "") {
    // Every call names its parameters afresh: a graph's parameter names must differ.
    static int made = 0;
    const std::string id = std::to_string(made++);
    int64_t c = shape[1];
    std::vector<float> eye(c * c, 0.0f);
    for (int64_t i = 0; i < c; ++i) eye[i * c + i] = 1.0f;
    int w = g.Param("eye_w" + id, {{c, c, 1, 1}}, eye);
    int b = g.Param("eye_b" + id, {{c}}, std::vector<float>(c, 0.0f));
    std::vector<std::pair<std::string, std::string>> attrs = {{"kernel", "[1, 1]"},
                                                              {"strides", "[1, 1]"},
                                                              {"padding", "[0, 0, 0, 0]"},
                                                              {"groups", "1"},
                                                              {"activation", "none"}};
    if (!input_scale.empty()) attrs.emplace_back("input_scale", input_scale);
    return g.Op("conv2d", {node, w, b}, {shape}, attrs);
}

// An input of c x h x w is convolved with o filters of kh x kw at strides sh and sw. `groups` must
// divide both c and o, since the reference and the weight's shape use the whole quotients. `what`
// becomes part of the test's name.
struct ConvCase {
    const char* what;
    int64_t c, h, w, o, kh, kw, sh, sw;
    std::vector<int64_t> pad;  // top, left, bottom, right
    int64_t groups;
    const char* activation;
};

// Sums each output element straight from the definition, with all arrays flat in dense row-major
// order, so the kernel's own layout and blocking play no part in the expected values.
std::vector<float> ConvReference(const ConvCase& k, const std::vector<float>& x,
                                 const std::vector<float>& wt, const std::vector<float>& b,
                                 int64_t oh, int64_t ow) {
    std::vector<float> y(k.o * oh * ow);
    // cg and og are the input and output channels per group. In the "grouped" case c = 8, o = 16
    // and groups = 2 give 4 and 8, so output channel 9 belongs to group 1 and reads input channels
    // 4 to 7.
    int64_t cg = k.c / k.groups, og = k.o / k.groups;
    for (int64_t o = 0; o < k.o; ++o) {
        int64_t g = o / og;
        for (int64_t r = 0; r < oh; ++r) {
            for (int64_t q = 0; q < ow; ++q) {
                // The sum is kept in double, so that the reference adds hardly any rounding of its
                // own to the comparison.
                double sum = b[o];
                for (int64_t ci = 0; ci < cg; ++ci) {
                    for (int64_t i = 0; i < k.kh; ++i) {
                        for (int64_t j = 0; j < k.kw; ++j) {
                            int64_t yy = r * k.sh + i - k.pad[0], xx = q * k.sw + j - k.pad[1];
                            // Positions in the padding count as zero and can be left out of the
                            // sum; this also keeps the index into x within the picture.
                            if (yy < 0 || yy >= k.h || xx < 0 || xx >= k.w) continue;
                            sum += double(x[((g * cg + ci) * k.h + yy) * k.w + xx]) *
                                   wt[((o * cg + ci) * k.kh + i) * k.kw + j];
                        }
                    }
                }
                float v = static_cast<float>(sum);
                // Any name other than "relu" and "silu" leaves the value as it is. Silu is v times
                // the sigmoid of v, written as one division.
                if (std::string(k.activation) == "relu") v = std::max(v, 0.0f);
                if (std::string(k.activation) == "silu") v = v / (1.0f + std::exp(-v));
                y[(o * oh + r) * ow + q] = v;
            }
        }
    }
    return y;
}

int64_t OutputHeight(const ConvCase& k) { return (k.h + k.pad[0] + k.pad[2] - k.kh) / k.sh + 1; }
int64_t OutputWidth(const ConvCase& k) { return (k.w + k.pad[1] + k.pad[3] - k.kw) / k.sw + 1; }

// The case's convolution (with an input scale: its int8 form) run on x, then a second, identity
// convolution, so that the first one's output stays in its own layout. With an output scale the
// first writes uint8 steps of it, which the identity reads in int8.
std::vector<float> RunConv(const ConvCase& k, const std::vector<float>& x,
                           const std::vector<float>& wt, const std::vector<float>& b,
                           const std::string& input_scale = "",
                           const std::string& output_scale = "") {
    const Shape out{1, k.o, OutputHeight(k), OutputWidth(k)};
    GraphBuilder g;
    int data = g.Input("data", {{1, k.c, k.h, k.w}});
    int w = g.Param("w", {{k.o, k.c / k.groups, k.kh, k.kw}}, wt);
    int bias = g.Param("b", {{k.o}}, b);
    std::vector<std::pair<std::string, std::string>> attrs = {
        {"kernel", List({k.kh, k.kw})},
        {"strides", List({k.sh, k.sw})},
        {"padding", List(k.pad)},
        {"groups", std::to_string(k.groups)},
        {"activation", k.activation}};
    if (!input_scale.empty()) attrs.emplace_back("input_scale", input_scale);
    if (!output_scale.empty()) attrs.emplace_back("output_scale", output_scale);
    const int conv =
        g.Op("conv2d", {data, w, bias}, {out, output_scale.empty() ? "float32" : "uint8"}, attrs);
    g.Output(Identity(g, conv, out, output_scale));
    return RunGraph(g, x, {1, k.c, k.h, k.w});
}

const auto kConvCases = testing::Values(
    ConvCase{"first_layer_stride2", 3, 33, 31, 16, 3, 3, 2, 2, {1, 1, 1, 1}, 1, "relu"},
    ConvCase{"uneven_padding", 8, 12, 10, 8, 3, 3, 2, 2, {0, 0, 1, 1}, 1, "none"},
    ConvCase{"pointwise_odd_channels", 24, 7, 9, 40, 1, 1, 1, 1, {0, 0, 0, 0}, 1, "silu"},
    ConvCase{"one_output_channel", 32, 10, 10, 1, 3, 3, 1, 1, {1, 1, 1, 1}, 1, "none"},
    ConvCase{"grouped", 8, 10, 10, 16, 3, 3, 1, 1, {1, 1, 1, 1}, 2, "relu"},
    ConvCase{"depthwise", 16, 9, 9, 16, 3, 3, 1, 1, {1, 1, 1, 1}, 16, "silu"},
    ConvCase{"wide_kernel", 16, 6, 11, 16, 1, 3, 1, 1, {0, 1, 0, 1}, 1, "relu"},
    ConvCase{"one_pixel", 16, 1, 1, 32, 3, 3, 1, 1, {1, 1, 1, 1}, 1, "none"},
    ConvCase{"deep", 160, 6, 6, 48, 3, 3, 1, 1, {1, 1, 1, 1}, 1, "relu"},
    ConvCase{"winograd_odd_size", 32, 41, 47, 48, 3, 3, 1, 1, {1, 1, 1, 1}, 1, "silu"});

std::string CaseName(const testing::TestParamInfo<ConvCase>& param) { return param.param.what; }

class ConvTest : public testing::TestWithParam<ConvCase> {};

TEST_P(ConvTest, MatchesReference) {
    const ConvCase& k = GetParam();
    std::vector<float> x = tvmtest::RandomValues(k.c * k.h * k.w, 1);
    std::vector<float> wt = tvmtest::RandomValues(k.o * (k.c / k.groups) * k.kh * k.kw, 2);
    std::vector<float> b = tvmtest::RandomValues(k.o, 3);
    ExpectNear(RunConv(k, x, wt, b),
               ConvReference(k, x, wt, b, OutputHeight(k), OutputWidth(k)), 1e-4f);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ConvTest, kConvCases, CaseName);

// What an int8 convolution reads: inputs in steps of `scale` held to 0..255 steps, each output
// channel's weights in 63 steps of its largest magnitude.
std::vector<float> Int8Input(const std::vector<float>& x, float scale) {
    std::vector<float> q(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        q[i] = std::clamp(std::nearbyint(x[i] * (1.0f / scale)), 0.0f, 255.0f) * scale;
    return q;
}

std::vector<float> Int8Weights(const std::vector<float>& wt, int64_t out_channels) {
    const int64_t per_channel = static_cast<int64_t>(wt.size()) / out_channels;
    std::vector<float> q(wt.size());
    for (int64_t o = 0; o < out_channels; ++o) {
        float largest = 0;
        for (int64_t i = 0; i < per_channel; ++i)
            largest = std::max(largest, std::fabs(wt[o * per_channel + i]));
        const float step = largest > 0 ? largest / 63 : 1.0f;
        for (int64_t i = 0; i < per_channel; ++i)
            q[o * per_channel + i] = std::nearbyint(wt[o * per_channel + i] / step) * step;
    }
    return q;
}

// The int8 form (a node with "input_scale"), against the same reference on the quantized values:
// inputs rounded to steps of the scale and held to 0..255 steps, weights to 63 steps of their
// output channel's largest magnitude. Output channel 0 has only zero weights. Inputs reach below
// zero and beyond the top step, so both ends are clipped.
class Int8ConvTest : public testing::TestWithParam<ConvCase> {};

TEST_P(Int8ConvTest, MatchesQuantizedReference) {
    const ConvCase& k = GetParam();
    const int64_t oh = OutputHeight(k), ow = OutputWidth(k);
    const float scale = 0.00625f;  // exact in the attribute's text
    std::vector<float> x = tvmtest::RandomValues(k.c * k.h * k.w, 1, -0.2f, 2.0f);
    const int64_t per_channel = (k.c / k.groups) * k.kh * k.kw;
    std::vector<float> wt = tvmtest::RandomValues(k.o * per_channel, 2);
    if (k.o > 1) std::fill(wt.begin(), wt.begin() + per_channel, 0.0f);
    std::vector<float> b = tvmtest::RandomValues(k.o, 3);

    std::vector<float> clipped(x.size());
    for (size_t i = 0; i < x.size(); ++i) clipped[i] = std::clamp(x[i], 0.0f, 255 * scale);
    const std::vector<float> got = RunConv(k, x, wt, b, "0.00625");
    ExpectNear(got, ConvReference(k, Int8Input(x, scale), Int8Weights(wt, k.o), b, oh, ow), 1e-3f);

    // And close to the float32 convolution of the clipped inputs: within 2 % of its range.
    const std::vector<float> exact = ConvReference(k, clipped, wt, b, oh, ow);
    float range = 0, error = 0;
    for (size_t i = 0; i < exact.size(); ++i) {
        range = std::max(range, std::fabs(exact[i]));
        error = std::max(error, std::fabs(got[i] - exact[i]));
    }
    EXPECT_LT(error, 0.02f * range);
}

INSTANTIATE_TEST_SUITE_P(Shapes, Int8ConvTest, kConvCases, CaseName);

// Two int8 convolutions passing uint8 steps: the first writes its result in steps of its
// "output_scale" (held to 0..255), the second, an identity, reads them with that scale as its
// input_scale. Against the quantized reference put in those steps.
class Uint8ChainTest : public testing::TestWithParam<ConvCase> {};

TEST_P(Uint8ChainTest, PassesTheStepsOfTheOutputScale) {
    const ConvCase& k = GetParam();
    const int64_t oh = OutputHeight(k), ow = OutputWidth(k);
    std::vector<float> x = tvmtest::RandomValues(k.c * k.h * k.w, 1, 0.0f, 2.0f);
    const int64_t per_channel = (k.c / k.groups) * k.kh * k.kw;
    std::vector<float> wt = tvmtest::RandomValues(k.o * per_channel, 2);
    std::vector<float> b = tvmtest::RandomValues(k.o, 3);
    const std::vector<float> y =
        ConvReference(k, Int8Input(x, 0.00625f), Int8Weights(wt, k.o), b, oh, ow);
    float largest = 0;
    for (float v : y) largest = std::max(largest, v);
    // A power of two (exact in text) whose top step lies below the largest value: the top clips.
    const float step = std::exp2(std::floor(std::log2(largest / 255)));
    char step_text[32];
    std::snprintf(step_text, sizeof step_text, "%.9g", step);

    const std::vector<float> got = RunConv(k, x, wt, b, "0.00625", step_text);

    ASSERT_EQ(got.size(), y.size());
    size_t off_by_a_step = 0, clipped = 0;
    for (size_t i = 0; i < y.size(); ++i) {
        const float steps = std::nearbyint(y[i] / step);
        clipped += steps > 255;
        const float want = std::clamp(steps, 0.0f, 255.0f) * step;
        // A value within float rounding of a half step may round either way.
        ASSERT_LE(std::fabs(got[i] - want), step * 1.001f) << "element " << i;
        off_by_a_step += std::fabs(got[i] - want) > step * 1e-3f;
    }
    EXPECT_LE(off_by_a_step * 100, y.size()) << off_by_a_step << " of " << y.size();
    EXPECT_GT(clipped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, Uint8ChainTest, kConvCases, CaseName);

TEST(KernelTest, OnlyInt8ConvolutionsReadUint8) {
    GraphBuilder g;
    int data = g.Input("data", {{1, 4, 6, 6}});
    int w = g.Param("w", {{8, 4, 3, 3}}, tvmtest::RandomValues(8 * 4 * 9, 1));
    int b = g.Param("b", {{8}}, std::vector<float>(8, 0.0f));
    int conv = g.Op("conv2d", {data, w, b}, {{1, 8, 6, 6}, "uint8"},
                    {{"kernel", "[3, 3]"},
                     {"strides", "[1, 1]"},
                     {"padding", "[1, 1, 1, 1]"},
                     {"activation", "relu"},
                     {"input_scale", "0.01"},
                     {"output_scale", "0.01"}});
    g.Output(g.Op("max_pool2d", {conv}, {{1, 8, 3, 3}},
                  {{"pool_size", "[2, 2]"}, {"strides", "[2, 2]"}, {"padding", "[0, 0, 0, 0]"}}));
    try {
        tvmtest::MakeExecutor(g.Json(), g.Params());
        ADD_FAILURE() << "a max pool of uint8 steps was accepted";
    } catch (const tvm::runtime::Error& e) {
        EXPECT_NE(std::string(e.what()).find("every input must be float32"), std::string::npos)
            << e.what();
    }
}

TEST(KernelTest, MaxPoolIgnoresPadding) {
    // All values negative: a zero from the padding would win if padding took part. Between two
    // convolutions the pool reads and writes their blocked layout (the stride-1 windows by the
    // separable kernel); 12 channels leave the last block part empty.
    struct Case {
        int64_t k, s;
        std::vector<int64_t> pad;
    };
    for (const Shape& in : {Shape{1, 16, 7, 6}, Shape{2, 12, 5, 9}}) {
        for (const Case& c : {Case{5, 1, {2, 2, 2, 2}}, Case{3, 1, {0, 2, 2, 1}},
                              Case{2, 2, {0, 0, 0, 0}}, Case{3, 2, {1, 0, 1, 1}}}) {
            int64_t oh = (in[2] + c.pad[0] + c.pad[2] - c.k) / c.s + 1;
            int64_t ow = (in[3] + c.pad[1] + c.pad[3] - c.k) / c.s + 1;
            std::vector<float> x = tvmtest::RandomValues(Count(in), 4, -2.0f, -1.0f);
            GraphBuilder g;
            int data = Identity(g, g.Input("data", {in}), in);
            const Shape out{in[0], in[1], oh, ow};
            int pool = g.Op("max_pool2d", {data}, {out},
                            {{"pool_size", List({c.k, c.k})},
                             {"strides", List({c.s, c.s})},
                             {"padding", List(c.pad)}});
            g.Output(Identity(g, pool, out));
            std::vector<float> want(Count(out));
            for (int64_t ch = 0; ch < in[0] * in[1]; ++ch)  // image and channel
                for (int64_t r = 0; r < oh; ++r)
                    for (int64_t q = 0; q < ow; ++q) {
                        float m = -INFINITY;
                        for (int64_t i = 0; i < c.k; ++i)
                            for (int64_t j = 0; j < c.k; ++j) {
                                int64_t y = r * c.s + i - c.pad[0], xx = q * c.s + j - c.pad[1];
                                if (y >= 0 && y < in[2] && xx >= 0 && xx < in[3])
                                    m = std::max(m, x[(ch * in[2] + y) * in[3] + xx]);
                            }
                        want[(ch * oh + r) * ow + q] = m;
                    }
            ExpectNear(RunGraph(g, x, in), want, 0.0f);
        }
    }
}

TEST(KernelTest, NearestUpsamplingRepeatsEachPixel) {
    Shape in{1, 16, 3, 5};
    // Scales that differ between height and width would reveal a kernel that swaps the two.
    for (auto [sh, sw] : {std::pair<int64_t, int64_t>{2, 2}, {3, 2}, {1, 4}}) {
        std::vector<float> x = tvmtest::RandomValues(Count(in), 5);
        GraphBuilder g;
        int data = Identity(g, g.Input("data", {in}), in);
        g.Output(g.Op("upsampling", {data}, {{1, in[1], in[2] * sh, in[3] * sw}},
                      {{"scale_h", std::to_string(sh)},
                       {"scale_w", std::to_string(sw)},
                       {"method", "nearest_neighbor"}}));
        // Filled in output order. The integer division finds the source pixel: with sh = 3, output
        // rows 0 to 2 read row 0 and rows 3 to 5 read row 1.
        std::vector<float> want;
        for (int64_t c = 0; c < in[1]; ++c)
            for (int64_t r = 0; r < in[2] * sh; ++r)
                for (int64_t q = 0; q < in[3] * sw; ++q)
                    want.push_back(x[(c * in[2] + r / sh) * in[3] + q / sw]);
        ExpectNear(RunGraph(g, x, in), want, 0.0f);
    }
}

TEST(KernelTest, ConcatenateAndAddAcrossLayouts) {
    // Channel counts off the 16-blocking, one operand straight from the (dense) input and one
    // from a convolution, so the inputs arrive in different layouts.
    Shape in{1, 24, 5, 6};
    std::vector<float> x = tvmtest::RandomValues(Count(in), 6);
    GraphBuilder g;
    int data = g.Input("data", {in});
    int conv = Identity(g, data, in);
    // Both operands hold the same values, one dense and one in the convolution's layout, so the
    // sum is 2 * x; a mix-up of layouts would add values of different pixels.
    int sum = g.Op("add", {data, conv}, {in});
    // Three inputs of 24 channels make 72. The second starts at channel 24, in the middle of a
    // block of 16, so whole blocks can't simply be copied.
    g.Output(g.Op("concatenate", {conv, sum, data}, {{1, 72, 5, 6}}, {{"axis", "1"}}));
    // With a batch of 1, joining along the channels is the same as placing the dense arrays one
    // after another.
    std::vector<float> want(x);
    for (float v : x) want.push_back(2 * v);
    want.insert(want.end(), x.begin(), x.end());
    ExpectNear(RunGraph(g, x, in), want, 1e-6f);
}

TEST(KernelTest, ConcatenateAndAddOfConvolutionOutputs) {
    // Every operand comes from a convolution, so they share the convolutions' layout: channel
    // counts that fill whole blocks of it, and ones that do not; the concatenation feeds a further
    // convolution.
    for (auto [n, c] :
         {std::pair<int64_t, int64_t>{1, 8}, {1, 16}, {1, 12}, {1, 3}, {2, 8}, {2, 16}}) {
        Shape in{n, c, 5, 6};
        std::vector<float> x = tvmtest::RandomValues(Count(in), 8);
        GraphBuilder g;
        int first = Identity(g, g.Input("data", {in}), in);
        int second = Identity(g, first, in);
        int sum = g.Op("add", {first, second}, {in});
        Shape joined{n, 3 * c, 5, 6};
        int cat = g.Op("concatenate", {first, sum, second}, {joined}, {{"axis", "1"}});
        g.Output(Identity(g, cat, joined));
        std::vector<float> want;
        const size_t image = x.size() / n;
        for (int64_t i = 0; i < n; ++i) {
            const auto begin = x.begin() + i * image, end = begin + image;
            want.insert(want.end(), begin, end);
            for (auto v = begin; v != end; ++v) want.push_back(2 * *v);
            want.insert(want.end(), begin, end);
        }
        SCOPED_TRACE(testing::Message() << n << " images of " << c << " channels");
        ExpectNear(RunGraph(g, x, in), want, 1e-6f);
    }
}

// The profiled duration of every node of the operator, in node order.
std::vector<double> Durations(tvm::runtime::Module& executor, const std::string& op) {
    tvm::runtime::profiling::Report report = executor.GetFunction("profile")(nullptr, 1);
    std::vector<double> durations;
    for (const auto& call : report->calls) {
        if (call.op == op) durations.push_back(call.duration_us);
    }
    return durations;
}

// Whether the convolutions keep `channels` channels in whole channel blocks on this machine
// (oneDNN chooses the layout by instruction set): only then is a concatenation of their outputs
// its inputs back to back.
bool ConvolutionsKeepChannelBlocks(int64_t channels) {
    using dnnl::memory;
    const auto f32 = memory::data_type::f32;
    const memory::dims data{1, channels, 5, 6};
    dnnl::convolution_forward::desc desc(
        dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
        memory::desc(data, f32, memory::format_tag::any),
        memory::desc({channels, channels, 1, 1}, f32, memory::format_tag::any),
        memory::desc({channels}, f32, memory::format_tag::a),
        memory::desc(data, f32, memory::format_tag::any), {1, 1}, {0, 0}, {0, 0});
    const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    const memory::desc chosen = dnnl::convolution_forward::primitive_desc(desc, engine).dst_desc();
    const std::pair<memory::format_tag, int64_t> blocked[] = {
        {memory::format_tag::aBcd16b, 16}, {memory::format_tag::aBcd8b, 8},
        {memory::format_tag::aBcd4b, 4}};
    for (const auto& [tag, block] : blocked) {
        if (chosen == memory::desc(data, f32, tag)) return channels % block == 0;
    }
    return false;
}

TEST(KernelTest, ConcatenationWritesItsInputsInPlace) {
    // a and b are written inside the first concatenation's output, which with d lies inside the
    // second's: neither runs. t is written between a and b and must not land on a; a is read
    // again after both concatenations. The concatenations of e with itself, and of the graph's
    // input, copy as they must.
    Shape in{1, 16, 5, 6};
    std::vector<float> x = tvmtest::RandomValues(Count(in), 10);
    GraphBuilder g;
    int data = g.Input("data", {in});
    int a = Identity(g, data, in);
    int t = Identity(g, data, in);
    int b = Identity(g, t, in);
    Shape two{1, 32, 5, 6}, three{1, 48, 5, 6};
    int inner = g.Op("concatenate", {a, b}, {two}, {{"axis", "1"}});
    int d = Identity(g, data, in);
    int outer = g.Op("concatenate", {inner, d}, {three}, {{"axis", "1"}});
    int e = Identity(g, data, in);
    int twice = g.Op("concatenate", {e, e}, {two}, {{"axis", "1"}});
    int raw = g.Op("concatenate", {data, data}, {two}, {{"axis", "1"}});
    g.Output(Identity(g, outer, three));
    g.Output(Identity(g, twice, two));
    g.Output(raw);
    g.Output(g.Op("add", {a, d}, {in}));

    tvm::runtime::Module executor = tvmtest::MakeExecutor(g.Json(), g.Params());
    DLTensor tensor{x.data(), {kDLCPU, 0}, 4, {kDLFloat, 32, 1}, in.data(), nullptr, 0};
    executor.GetFunction("set_input")(0, &tensor);
    executor.GetFunction("run")();
    for (int output = 0; output < 3; ++output) {
        tvm::runtime::NDArray out = executor.GetFunction("get_output")(output);
        const size_t copies = output == 0 ? 3 : 2;
        const float* got = static_cast<const float*>(out->data);
        for (size_t i = 0; i < copies * x.size(); ++i) {
            ASSERT_NEAR(got[i], x[i % x.size()], 1e-6f) << "output " << output << " element " << i;
        }
    }
    tvm::runtime::NDArray sum = executor.GetFunction("get_output")(3);
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(static_cast<const float*>(sum->data)[i], 2 * x[i], 1e-6f) << "a + d " << i;
    const std::vector<double> durations = Durations(executor, "concatenate");
    ASSERT_EQ(durations.size(), 4u);
    // Where the convolutions keep channels last, images are not their channels one after
    // another, and every concatenation copies.
    if (ConvolutionsKeepChannelBlocks(in[1])) {
        EXPECT_EQ(durations[0], 0.0) << "inner";
        EXPECT_EQ(durations[1], 0.0) << "outer";
    }
    EXPECT_GT(durations[2], 0.0) << "the same input twice";
    EXPECT_GT(durations[3], 0.0) << "the graph's input";
}

TEST(KernelTest, ConcatenateOfDenseTensors) {
    Shape in{1, 5, 3, 4};
    std::vector<float> x = tvmtest::RandomValues(Count(in), 9);
    GraphBuilder g;
    int data = g.Input("data", {in});
    g.Output(g.Op("concatenate", {data, data}, {{1, 10, 3, 4}}, {{"axis", "1"}}));
    std::vector<float> want(x);
    want.insert(want.end(), x.begin(), x.end());
    ExpectNear(RunGraph(g, x, in), want, 0.0f);
}

TEST(KernelTest, CastFloat16RoundsToNearest) {
    Shape in{1, 16, 2, 2};
    // The range goes beyond 65504, the largest finite float16, on both sides, so finite results
    // and overflow both occur.
    std::vector<float> x = tvmtest::RandomValues(Count(in), 7, -70000.0f, 70000.0f);
    x[0] = 1.0f;
    x[1] = 1.0f + 1.0f / 4096;  // halfway between two halves: rounds to even, 1.0
    x[2] = 65504.0f;
    GraphBuilder g;
    int data = Identity(g, g.Input("data", {in}), in);
    g.Output(g.Op("cast_float16", {data}, {in, "float16"}));
    // RunGraph would read the output as 32-bit floats, so the executor is driven by hand here. The
    // input is written straight into the array that get_input returns, before run.
    tvm::runtime::Module executor = tvmtest::MakeExecutor(g.Json(), g.Params());
    tvm::runtime::NDArray input = executor.GetFunction("get_input")(0);
    input.CopyFromBytes(x.data(), x.size() * sizeof(float));
    executor.GetFunction("run")();
    tvm::runtime::NDArray out = executor.GetFunction("get_output")(0);
    EXPECT_EQ(out.DataType(), tvm::runtime::DataType::Float(16));
    const uint16_t* h = static_cast<const uint16_t*>(out->data);
    // 0x3C00 is 1.0 and 0x7BFF is 65504. Just above 1.0 the float16 values lie 1/1024 apart, so 1
    // + 1/4096 is nearest to 1.0.
    EXPECT_EQ(h[0], 0x3C00);
    EXPECT_EQ(h[1], 0x3C00);
    EXPECT_EQ(h[2], 0x7BFF);
    for (size_t i = 3; i < x.size(); ++i) {
        float magnitude = std::fabs(x[i]);
        // 65520 lies halfway between 65504 and 65536, the next step, which float16 can't hold;
        // larger magnitudes therefore round to infinity.
        if (magnitude > 65520.0f) {
            // Masking with 0x7FFF removes the sign; an exponent of all ones with a zero mantissa
            // is infinity, whereas a NaN would have mantissa bits set and fail.
            EXPECT_EQ(h[i] & 0x7FFF, 0x7C00) << "overflow gives infinity";
        } else {
            EXPECT_NE(h[i] & 0x7C00, 0x7C00) << x[i];
        }
    }
}

// 4 * (2^62 + 1) wraps round to 4 in 64 bits: the declared output would seem right.
TEST(KernelTest, UpsamplingScaleBeyondRangeIsRefused) {
    Shape in{1, 16, 4, 5};
    GraphBuilder g;
    int data = g.Input("data", {in});
    g.Output(g.Op(
        "upsampling", {data}, {in},
        {{"scale_h", "4611686018427387905"}, {"scale_w", "1"}, {"method", "nearest_neighbor"}}));
    // The refusal has to come while the graph is being set up, as nothing here runs it.
    try {
        tvmtest::MakeExecutor(g.Json(), g.Params());
        ADD_FAILURE() << "the wrapping scale was accepted";
    } catch (const tvm::runtime::Error& e) {
        EXPECT_NE(std::string(e.what()).find("scale_h too large"), std::string::npos) << e.what();
    }
}

TEST(KernelTest, NodeThatDisagreesWithItsDeclaredShapeIsRefused) {
    struct Case {
        const char* what;
        Shape output;
        std::vector<std::pair<std::string, std::string>> attrs;
        const char* message;
        const char* dtype = "float32";  // of the output
    };
    std::vector<Case> cases = {
        {"wrong output",
         {1, 8, 5, 5},
         {{"kernel", "[3, 3]"}, {"strides", "[1, 1]"}, {"padding", "[1, 1, 1, 1]"}},
         "differs from the computed"},
        {"bad list",
         {1, 8, 4, 4},
         {{"kernel", "[3 3 3]"}, {"strides", "[1, 1]"}, {"padding", "[1, 1, 1, 1]"}},
         "kernel"},
        {"bad activation",
         {1, 8, 4, 4},
         {{"kernel", "[3, 3]"},
          {"strides", "[1, 1]"},
          {"padding", "[1, 1, 1, 1]"},
          {"activation", "tanh"}},
         "activation"},
        {"input scale not a number",
         {1, 8, 4, 4},
         {{"kernel", "[3, 3]"},
          {"strides", "[1, 1]"},
          {"padding", "[1, 1, 1, 1]"},
          {"input_scale", "0.01x"}},
         "input_scale"},
        {"negative input scale",
         {1, 8, 4, 4},
         {{"kernel", "[3, 3]"},
          {"strides", "[1, 1]"},
          {"padding", "[1, 1, 1, 1]"},
          {"input_scale", "-0.01"}},
         "input_scale"},
        // The bias in units of 1e-38 / 63 would not fit in a float.
        {"input scale too small",
         {1, 8, 4, 4},
         {{"kernel", "[3, 3]"},
          {"strides", "[1, 1]"},
          {"padding", "[1, 1, 1, 1]"},
          {"input_scale", "1e-38"}},
         "input_scale does not fit"},
        {"uint8 output without an output scale",
         {1, 8, 4, 4},
         {{"kernel", "[3, 3]"},
          {"strides", "[1, 1]"},
          {"padding", "[1, 1, 1, 1]"},
          {"input_scale", "0.01"}},
         "needs input_scale and output_scale",
         "uint8"},
        {"uint8 output of a float32 convolution",
         {1, 8, 4, 4},
         {{"kernel", "[3, 3]"},
          {"strides", "[1, 1]"},
          {"padding", "[1, 1, 1, 1]"},
          {"output_scale", "0.01"}},
         "needs input_scale and output_scale",
         "uint8"},
        {"output scale not a number",
         {1, 8, 4, 4},
         {{"kernel", "[3, 3]"},
          {"strides", "[1, 1]"},
          {"padding", "[1, 1, 1, 1]"},
          {"input_scale", "0.01"},
          {"output_scale", "1/64"}},
         "output_scale must be a positive number",
         "uint8"},
        {"zero stride",
         {1, 8, 4, 4},
         {{"kernel", "[3, 3]"}, {"strides", "[0, 1]"}, {"padding", "[1, 1, 1, 1]"}},
         "strides"},
        // 4 + 2^63 - 1 + 2 wraps round to 4: the output would seem to be the declared 4x4.
        {"padding that wraps",
         {1, 8, 4, 4},
         {{"kernel", "[3, 3]"},
          {"strides", "[1, 1]"},
          {"padding", "[9223372036854775807, 1, 2, 1]"}},
         "padding too large"},
    };
    for (const Case& c : cases) {
        GraphBuilder g;
        int data = g.Input("data", {{1, 4, 4, 4}});
        int w = g.Param("w", {{8, 4, 3, 3}}, std::vector<float>(8 * 4 * 9, 1.0f));
        int b = g.Param("b", {{8}}, std::vector<float>(8, 1.0f));
        g.Output(g.Op("conv2d", {data, w, b}, {c.output, c.dtype}, c.attrs));
        try {
            tvmtest::MakeExecutor(g.Json(), g.Params());
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const tvm::runtime::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

}  // namespace
