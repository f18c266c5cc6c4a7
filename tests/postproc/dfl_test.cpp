// DFL decoding: known answers of the literal operations, and the fast DFL_Proc against them.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "postproc/dfl_proc_yolov6.h"
#include "postproc/output_buffers.h"

namespace {

// The tests check DFL decoding at two levels: single operations of a DFL object against
// hand-computed boxes, and the whole-frame DFL_Proc against a result assembled from those
// operations. Distribution builds the input of one scale and split turns it into Planes, four
// per-cell planes of centre x, centre y, width and height in pixels. For whole frames, decode_fast
// and decode_literal take the same Frame and must agree bit for bit. Decoded output is plane after
// plane over all anchors, with the scales in the order 80, 40, 20 inside each plane.
constexpr int DECODED_SIZE = DECODED_PLANES * NUM_ANCHORS;

// Box distribution buffer of one scale, every bin of every cell at fill.
struct Distribution {
    int grid;
    std::vector<float> data;
    Distribution(int g, float fill) : grid(g), data(DFL_CHANNELS * g * g, fill) {}
    float& bin(int side, int b, int r, int q) {
        // The layout is channel first: all cells of one bin lie together. On grid 20, side 2, bin
        // 3, cell (0, 0) is at (2 * 16 + 3) * 400 = 14000.
        return data[(side * DFL_BINS + b) * grid * grid + r * grid + q];
    }
    // Makes the distance of one side of cell (r, q) the whole number d: bin d far above the rest.
    void set_distance(int side, int r, int q, int d) {
        // A gap of 200 makes the other exponentials underflow to 0 in single precision, so the
        // expected bin is exactly d and the tests can compare with EXPECT_EQ.
        for (int b = 0; b < DFL_BINS; ++b) bin(side, b, r, q) = b == d ? 200.0f : 0.0f;
    }
};

struct Planes {
    std::vector<float> values;
    int cells;
    float at(int plane, int r, int q, int grid) const {
        return values[plane * cells + r * grid + q];
    }
};

Planes split(Distribution& in) {
    DFL d;
    // split_dfl recognises the scale from the element count and returns an array the caller owns,
    // so the values are copied before it is freed.
    float* result = d.split_dfl(in.data.data(), static_cast<int>(in.data.size()));
    const int cells = in.grid * in.grid;
    Planes p{std::vector<float>(result, result + BOX_SIDES * cells), cells};
    delete[] result;
    return p;
}

TEST(Dfl, EqualBinsGiveTheMiddleDistance) {
    Distribution in(80, 0.0f);
    const Planes p = split(in);
    // D = 7.5 on every side: x1 = 0.5 - 7.5, x2 = 7.5 + 0.5, so the centre is the anchor's.
    EXPECT_EQ(p.at(0, 0, 0, 80), 4.0f);
    EXPECT_EQ(p.at(1, 0, 0, 80), 4.0f);
    // Width is the left plus the right distance times the stride: (7.5 + 7.5) * 8 = 120.
    EXPECT_EQ(p.at(2, 0, 0, 80), 120.0f);
    EXPECT_EQ(p.at(3, 79, 79, 80), 120.0f);
}

TEST(Dfl, OneDominantBinGivesItsIndex) {
    Distribution in(20, 0.0f);
    // Sides 0 and 2 are the left and right distances, which alone set the width; the vertical
    // sides keep equal bins. A gap of 50 leaves tiny weights on the other bins, hence the
    // tolerance below.
    in.bin(0, 3, 0, 0) = 50.0f;
    in.bin(2, 3, 0, 0) = 50.0f;
    const Planes p = split(in);
    EXPECT_NEAR(p.at(2, 0, 0, 20), 6 * 32.0f, 1e-3f);  // width (3 + 3) cells of 32 pixels
}

TEST(Dfl, DecodesCellsOfEveryScale) {
    // Distances are left, top, right, bottom in cells. For grid 40, cell (5, 7) and {3, 1, 0, 2},
    // the anchor is (7.5, 5.5), so x runs from 4.5 to 7.5 and y from 4.5 to 7.5. Times the stride
    // 16 this gives centre (96, 96) and size 48 x 48. Opposite distances of 0 are valid and give a
    // box of zero height, as in the third case.
    const struct {
        int grid;
        int r, q;
        int d[4];
        float cx, cy, w, h;
    } cases[] = {
        {80, 0, 0, {1, 1, 1, 1}, 4, 4, 16, 16},
        {20, 19, 19, {1, 1, 1, 1}, 624, 624, 64, 64},
        {40, 0, 0, {0, 0, 2, 0}, 24, 8, 32, 0},
        {40, 5, 7, {3, 1, 0, 2}, 96, 96, 48, 48},
    };
    for (const auto& c : cases) {
        Distribution in(c.grid, 0.0f);
        for (int side = 0; side < BOX_SIDES; ++side) in.set_distance(side, c.r, c.q, c.d[side]);
        const Planes p = split(in);
        EXPECT_EQ(p.at(0, c.r, c.q, c.grid), c.cx) << c.grid;
        EXPECT_EQ(p.at(1, c.r, c.q, c.grid), c.cy) << c.grid;
        EXPECT_EQ(p.at(2, c.r, c.q, c.grid), c.w) << c.grid;
        EXPECT_EQ(p.at(3, c.r, c.q, c.grid), c.h) << c.grid;
    }
}

TEST(Dfl, MaximumNeverGoesBelowTheFloor) {
    // Bins all at -3e9: against the floor -1e9 every exponential underflows to 0, so 0 / 0.
    Distribution in(20, -3e9f);
    const Planes p = split(in);
    EXPECT_TRUE(std::isnan(p.at(2, 0, 0, 20)));
    // Bins just below the floor still give equal weights.
    Distribution near(20, -1e9f - 64.0f);
    // Floats near 1e9 are 64 apart, so these bins are the next value below the floor. Each
    // exponential is e^-64, small but not 0, and the division still yields 7.5 per side.
    EXPECT_FLOAT_EQ(split(near).at(2, 0, 0, 20), 15 * 32.0f);
}

TEST(Dfl, RejectsOtherCountsWithAnEmptyResult) {
    DFL d;
    std::vector<float> in(6400, 0.0f);
    // 6400 elements match none of the three distribution sizes. The result is still passed to
    // delete[], which accepts a null pointer as well as an empty array.
    float* result = d.split_dfl(in.data(), 6400);
    delete[] result;
    std::vector<float> dst(4, 42.0f);
    d.dfl_process(in.data(), 64, dst.data());  // nothing to copy from an empty result
    EXPECT_EQ(dst, std::vector<float>(4, 42.0f));
}

TEST(Dfl, StageOperationsAddTheAnchorCentres) {
    DFL d;
    float v[6] = {1, 2, 3, 4, 5, 6};  // 2 rows x 3 columns
    // Suffix 0 uses the column centre q + 0.5 and suffix 1 the row centre r + 0.5. The sub forms
    // take the value from the centre, the add forms add it: for the 4 at row 1, column 0,
    // stage_sub_0 gives 0.5 - 4 = -3.5 and stage_add_1 gives 4 + 1.5 = 5.5.
    const struct {
        float* (DFL::*op)(float*, int, int);
        float expected[6];
    } cases[] = {
        {&DFL::stage_sub_0, {-0.5f, -0.5f, -0.5f, -3.5f, -3.5f, -3.5f}},
        {&DFL::stage_sub_1, {-0.5f, -1.5f, -2.5f, -2.5f, -3.5f, -4.5f}},
        {&DFL::stage_add_0, {1.5f, 3.5f, 5.5f, 4.5f, 6.5f, 8.5f}},
        {&DFL::stage_add_1, {1.5f, 2.5f, 3.5f, 5.5f, 6.5f, 7.5f}},
    };
    for (const auto& c : cases) {
        // Each operation returns a new array and leaves v as it was, so the next case can reuse v
        // and each result must be freed.
        float* out = (d.*c.op)(v, 2, 3);
        EXPECT_EQ(std::vector<float>(out, out + 6), std::vector<float>(c.expected, c.expected + 6));
        delete[] out;
    }
}

TEST(Dfl, SigmoidOfClassLogits) {
    DFL d;
    float logits[3] = {0.0f, 10.0f, -10.0f};
    float probs[3];
    d.sigmoid_process(logits, 3, probs);
    EXPECT_EQ(probs[0], 0.5f);
    // The expected value is computed in double and rounded once at the end; exact equality
    // therefore also pins down the precision of the sigmoid.
    EXPECT_EQ(probs[1], static_cast<float>(1 / (std::exp(-10.0) + 1)));
    EXPECT_NEAR(probs[1], 0.9999546f, 1e-7f);
    EXPECT_NEAR(probs[2], 4.5398e-5f, 1e-9f);
}

// The six raw buffers of one frame.
struct Frame {
    std::vector<float> dfl80, dfl40, dfl20, cls80, cls40, cls20;
    Frame()
        : dfl80(DFL80_SIZE),
          dfl40(DFL40_SIZE),
          dfl20(DFL20_SIZE),
          cls80(CELLS80),
          cls40(CELLS40),
          cls20(CELLS20) {}
    std::vector<float>* all() { return &dfl80; }
};

std::vector<float> decode_fast(Frame& f) {
    // The -1 fill makes an element DFL_Proc failed to write stand out, since no probability is
    // negative.
    std::vector<float> out(DECODED_SIZE, -1.0f);
    dfl.DFL_Proc(f.dfl80.data(), f.dfl40.data(), f.dfl20.data(), f.cls80.data(), f.cls40.data(),
                 f.cls20.data(), out.data());
    return out;
}

// DFL_Proc step by step: per-scale planes and probabilities, then the two blocks.
std::vector<float> decode_literal(Frame& f) {
    DFL d;
    std::vector<float> a80(BOX_SIDES * CELLS80), a40(BOX_SIDES * CELLS40), a20(BOX_SIDES * CELLS20);
    d.dfl_process(f.dfl80.data(), f.dfl80.size(), a80.data());
    d.dfl_process(f.dfl40.data(), f.dfl40.size(), a40.data());
    d.dfl_process(f.dfl20.data(), f.dfl20.size(), a20.data());
    std::vector<float> out;
    // Each scale's result holds its four planes back to back, while the frame's output joins the
    // scales within a plane. Plane k therefore starts at k * 8400, with its stride-16 part at +
    // 6400 and its stride-32 part at + 8000.
    for (int k = 0; k < BOX_SIDES; ++k) {
        out.insert(out.end(), a80.begin() + k * CELLS80, a80.begin() + (k + 1) * CELLS80);
        out.insert(out.end(), a40.begin() + k * CELLS40, a40.begin() + (k + 1) * CELLS40);
        out.insert(out.end(), a20.begin() + k * CELLS20, a20.begin() + (k + 1) * CELLS20);
    }
    for (std::vector<float>* cls : {&f.cls80, &f.cls40, &f.cls20}) {
        std::vector<float> p(cls->size());
        d.sigmoid_process(cls->data(), cls->size(), p.data());
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST(Dfl, ProcPutsScalesInAnchorOrder) {
    Frame f;
    // The distributions stay zero, so every box is centred on its anchor. The three class levels
    // fall below, on and above 0.5 after the sigmoid, which shows a swapped scale.
    f.cls80.assign(CELLS80, -1.0f);
    f.cls40.assign(CELLS40, 0.0f);
    f.cls20.assign(CELLS20, 1.0f);
    const std::vector<float> out = decode_fast(f);
    EXPECT_EQ(out[6399], 79.5f * 8);            // centre x of stride-8 cell (79, 79)
    EXPECT_EQ(out[6400], 8.0f);                 // centre x of stride-16 cell (0, 0)
    EXPECT_EQ(out[8399], 624.0f);               // centre x of stride-32 cell (19, 19)
    EXPECT_EQ(out[NUM_ANCHORS + 8000], 16.0f);  // centre y of stride-32 cell (0, 0)
    EXPECT_EQ(out[3 * NUM_ANCHORS + 8399], 15.0f * 32);
    EXPECT_LT(out[4 * NUM_ANCHORS + 6399], 0.5f);
    EXPECT_EQ(out[4 * NUM_ANCHORS + 6400], 0.5f);
    EXPECT_GT(out[4 * NUM_ANCHORS + 8000], 0.5f);
}

// Same bits, NaN payloads included.
bool same(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

TEST(Dfl, FastProcGivesTheLiteralValues) {
    std::mt19937 rng(7);
    std::normal_distribution<float> logit(0.0f, 4.0f);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              -2e9f,
                              1e30f,
                              95.0f,
                              -95.0f,
                              105.0f,
                              1e-42f,
                              -0.0f};
    for (int round = 0; round < 3; ++round) {
        Frame f;
        for (std::vector<float>* buffer = f.all(); buffer != f.all() + 6; ++buffer) {
            // The spread grows with the round, from a deviation of 4 to 12, so later rounds have
            // more strongly peaked distributions.
            for (float& v : *buffer) v = logit(rng) * (round + 1);
            // A sprinkle of extreme values takes the exponential's special cases.
            if (round > 0) {
                // A step of 997 moves the index into specials by 7 each time, which visits all ten
                // values in a long buffer: round 1 takes entries 1, 8, 5 and so on. Starting at
                // round moves the affected cells between rounds.
                for (size_t i = round; i < buffer->size(); i += 997)
                    (*buffer)[i] = specials[i % 10];
            }
        }
        const std::vector<float> fast = decode_fast(f);
        const std::vector<float> literal = decode_literal(f);
        for (int i = 0; i < DECODED_SIZE; ++i) {
            // Bits are compared because a NaN never equals itself and -0.0 equals 0.0 under ==.
            ASSERT_TRUE(same(fast[i], literal[i]))
                << "round " << round << " index " << i << ": " << fast[i] << " vs " << literal[i];
        }
    }
}

}  // namespace
