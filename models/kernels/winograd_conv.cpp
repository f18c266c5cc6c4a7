#include "models/kernels/winograd_conv.h"

#include <omp.h>

#include <algorithm>

namespace kernels {

// The arithmetic is written on 8-float vectors of the compiler's vector extensions: AVX2
// registers with FMA on x86 (chosen at run time), pairs of NEON registers on arm64.
#if defined(__x86_64__)
#define WINOGRAD_TARGET __attribute__((target("avx2,fma")))
#else
#define WINOGRAD_TARGET
#endif
#define WINOGRAD_INLINE WINOGRAD_TARGET inline __attribute__((always_inline))

namespace {

typedef float Vec __attribute__((vector_size(32)));
typedef int32_t IntVec __attribute__((vector_size(32)));
// The same 8 floats anywhere in memory: loads and stores of floats at any 4-byte boundary.
typedef float UnalignedVec __attribute__((vector_size(32), aligned(4), may_alias));
constexpr int64_t kLanes = 8;
constexpr int64_t kRows = 6;        // tiles per step of the matrix product
constexpr int64_t kPositions = 16;  // values of a transformed 4x4 tile
// Floats of transformed inputs and products a thread keeps per group, to stay in its cache.
constexpr int64_t kGroupFloats = 64 * 1024;
constexpr int64_t kMacsPerThread = 4 << 20;

WINOGRAD_INLINE Vec Load(const float* p) { return *reinterpret_cast<const UnalignedVec*>(p); }
WINOGRAD_INLINE void Store(float* p, Vec v) { *reinterpret_cast<UnalignedVec*>(p) = v; }
WINOGRAD_INLINE Vec Splat(float f) { return Vec{} + f; }
WINOGRAD_INLINE Vec Max(Vec a, Vec b) { return a > b ? a : b; }
WINOGRAD_INLINE Vec Min(Vec a, Vec b) { return a < b ? a : b; }

// e^x to about one unit in the last place: x = n ln2 + r with |r| <= ln2 / 2, e^r by its Taylor
// series to the sixth power, 2^n put into the exponent bits.
WINOGRAD_INLINE Vec Exp(Vec x) {
    x = Min(Max(x, Splat(-87.0f)), Splat(88.0f));
    const Vec round = Splat(12582912.0f);  // 1.5 * 2^23: adding it rounds to an integer
    const Vec n = (x * 1.44269504f + round) - round;
    Vec r = x - n * 0.693359375f;
    r = r + n * 2.12194440e-4f;
    Vec p = Splat(1.0f / 720);
    for (float c : {1.0f / 120, 1.0f / 24, 1.0f / 6, 0.5f, 1.0f, 1.0f}) p = p * r + c;
    const IntVec bits = (__builtin_convertvector(n, IntVec) + 127) << 23;
    return p * __builtin_bit_cast(Vec, bits);
}

WINOGRAD_INLINE Vec Activate(Vec v, ConvActivation activation) {
    if (activation == ConvActivation::kRelu) return Max(v, Vec{});
    if (activation == ConvActivation::kSilu) return v / (1.0f + Exp(-v));
    return v;
}

// A channel blocked image: the 8 channels from `channel` of pixel (y, x) are at
// Plane(channel) + Pixel(y, x).
struct Blocked {
    int64_t height, width, block;
    int64_t Plane(int64_t channel) const {
        return channel / block * height * width * block + channel % block;
    }
    int64_t Pixel(int64_t y, int64_t x) const { return (y * width + x) * block; }
};

// Element (i, j) of d B for the 4x4 tile d whose pixel (i, j) is at d + i * row + j * column:
// the columns of B take d0 - d2, d1 + d2, d2 - d1, d1 - d3 of a row.
WINOGRAD_INLINE Vec RowTimesB(const float* d, int64_t row, int64_t column, int i, int j) {
    const float* r = d + i * row;
    if (j == 0) return Load(r) - Load(r + 2 * column);
    if (j == 1) return Load(r + column) + Load(r + 2 * column);
    if (j == 2) return Load(r + 2 * column) - Load(r + column);
    return Load(r + column) - Load(r + 3 * column);
}

// v[p * stride] = (B^T d B)[p] for that tile (8 channels a pixel), one column at a time so that
// few registers are live; the rows of B^T take e0 - e2, e1 + e2, e2 - e1, e1 - e3.
WINOGRAD_INLINE void TransformInput(const float* d, int64_t row, int64_t column, float* v,
                                    int64_t stride) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        const Vec e0 = RowTimesB(d, row, column, 0, j), e1 = RowTimesB(d, row, column, 1, j);
        const Vec e2 = RowTimesB(d, row, column, 2, j), e3 = RowTimesB(d, row, column, 3, j);
        Store(v + (0 * 4 + j) * stride, e0 - e2);
        Store(v + (1 * 4 + j) * stride, e1 + e2);
        Store(v + (2 * 4 + j) * stride, e2 - e1);
        Store(v + (3 * 4 + j) * stride, e1 - e3);
    }
}

// The transform of the input tile whose top left pixel is (y0, x0), of the 8 channels at
// `plane`. A tile across the image's edge is first copied with the padding's zeros.
WINOGRAD_TARGET void TransformInputTile(const float* plane, const Blocked& at, int64_t y0,
                                        int64_t x0, float* v, int64_t stride) {
    if (y0 >= 0 && x0 >= 0 && y0 + 4 <= at.height && x0 + 4 <= at.width) {
        TransformInput(plane + at.Pixel(y0, x0), at.width * at.block, at.block, v, stride);
        return;
    }
    float tile[4 * 4 * kLanes];
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            const int64_t y = y0 + i, x = x0 + j;
            const bool inside = y >= 0 && x >= 0 && y < at.height && x < at.width;
            Store(tile + (i * 4 + j) * kLanes, inside ? Load(plane + at.Pixel(y, x)) : Vec{});
        }
    }
    TransformInput(tile, 4 * kLanes, kLanes, v, stride);
}

// Element (a, j) of m A for the products m[p * stride] of one tile: the columns of A take
// m0 + m1 + m2 and m1 - m2 - m3 of a row.
WINOGRAD_INLINE Vec RowTimesA(const float* m, int64_t stride, int a, int j) {
    const float* r = m + a * 4 * stride;
    if (j == 0) return Load(r) + Load(r + stride) + Load(r + 2 * stride);
    return Load(r + stride) - Load(r + 2 * stride) - Load(r + 3 * stride);
}

// The 2x2 outputs A^T m A of one tile, with the bias of their 8 channels and the activation,
// written into the channels' `plane` where they fall inside it.
WINOGRAD_TARGET void TransformOutputTile(const float* m, int64_t stride, const float* bias,
                                         ConvActivation activation, float* plane, const Blocked& at,
                                         int64_t y0, int64_t x0) {
    const Vec b = Load(bias);
    for (int j = 0; j < 2 && x0 + j < at.width; ++j) {
        const Vec e0 = RowTimesA(m, stride, 0, j), e1 = RowTimesA(m, stride, 1, j);
        const Vec e2 = RowTimesA(m, stride, 2, j), e3 = RowTimesA(m, stride, 3, j);
        Store(plane + at.Pixel(y0, x0 + j), Activate(e0 + e1 + e2 + b, activation));
        if (y0 + 1 < at.height)
            Store(plane + at.Pixel(y0 + 1, x0 + j), Activate(e1 - e2 - e3 + b, activation));
    }
}

// c (kRows x 8*kVecs, row stride ldc) = a (kRows x depth, row stride lda) times b (depth x
// 8*kVecs, dense): six tiles against one panel of output channels, the sums in registers.
// AddressSanitizer leaves it alone: its checks would keep the sums in memory and make the
// sanitized model ten times slower; what it reads and writes lies in the group's buffers, whose
// bounds the transforms' checked accesses cover in every run.
template <int kVecs>
__attribute__((no_sanitize("address", "undefined"))) WINOGRAD_TARGET void MultiplyRows(
    const float* a, int64_t lda, const float* b, int64_t depth, float* c, int64_t ldc) {
    Vec acc[kRows][kVecs] = {};
    for (int64_t k = 0; k < depth; ++k) {
        Vec w[kVecs];
#pragma GCC unroll 2
        for (int q = 0; q < kVecs; ++q) w[q] = Load(b + (k * kVecs + q) * kLanes);
#pragma GCC unroll 6
        for (int r = 0; r < kRows; ++r) {
            const float x = a[r * lda + k];
#pragma GCC unroll 2
            for (int q = 0; q < kVecs; ++q) acc[r][q] += x * w[q];
        }
    }
#pragma GCC unroll 6
    for (int r = 0; r < kRows; ++r) {
#pragma GCC unroll 2
        for (int q = 0; q < kVecs; ++q) Store(c + r * ldc + q * kLanes, acc[r][q]);
    }
}

struct Shape {
    int64_t in, out, tiles_w, group;
    Blocked image;  // the input's and the output's (of the same size and block)
};

// One group of `count` tiles from tile `first` of one image: transform the inputs, multiply
// them by the transformed weights position by position, transform the products back.
WINOGRAD_TARGET void RunGroup(const Shape& s, const float* input, const float* weights,
                              const float* bias, ConvActivation activation, float* output,
                              int64_t first, int64_t count, float* v, float* m) {
    const int64_t v_stride = s.group * s.in, m_stride = s.group * s.out;
    // Channel block by channel block, so that the image is read along few rows at a time.
    for (int64_t c = 0; c < s.in; c += kLanes) {
        const float* plane = input + s.image.Plane(c);
        for (int64_t t = 0; t < count; ++t) {
            const int64_t ty = (first + t) / s.tiles_w, tx = (first + t) % s.tiles_w;
            TransformInputTile(plane, s.image, 2 * ty - 1, 2 * tx - 1, v + t * s.in + c, v_stride);
        }
    }
    // The rows of a last, partial step are zeros (their products are never read).
    const int64_t rows = (count + kRows - 1) / kRows * kRows;
    for (int64_t p = 0; p < kPositions; ++p)
        std::fill(v + p * v_stride + count * s.in, v + p * v_stride + rows * s.in, 0.0f);
    for (int64_t p = 0; p < kPositions; ++p) {
        const float* a = v + p * v_stride;
        const float* b = weights + p * s.in * s.out;
        float* c = m + p * m_stride;
        int64_t o = 0;
        for (; o + 2 * kLanes <= s.out; o += 2 * kLanes, b += s.in * 2 * kLanes) {
            for (int64_t r = 0; r < rows; r += kRows)
                MultiplyRows<2>(a + r * s.in, s.in, b, s.in, c + r * s.out + o, s.out);
        }
        if (o < s.out) {
            for (int64_t r = 0; r < rows; r += kRows)
                MultiplyRows<1>(a + r * s.in, s.in, b, s.in, c + r * s.out + o, s.out);
        }
    }
    for (int64_t o = 0; o < s.out; o += kLanes) {
        float* plane = output + s.image.Plane(o);
        for (int64_t t = 0; t < count; ++t) {
            const int64_t ty = (first + t) / s.tiles_w, tx = (first + t) % s.tiles_w;
            TransformOutputTile(m + t * s.out + o, m_stride, bias + o, activation, plane, s.image,
                                2 * ty, 2 * tx);
        }
    }
}

// Multiply-adds of the products of a convolution.
int64_t ProductMacs(int64_t batch, int64_t in, int64_t out, int64_t height, int64_t width) {
    return kPositions * ((height + 1) / 2) * ((width + 1) / 2) * batch * in * out;
}

// U = G g G^T for one 3x3 filter g, in double.
void TransformFilter(const float* g, double u[4][4]) {
    double gg[4][3];  // G g
    for (int j = 0; j < 3; ++j) {
        const double g0 = g[0 * 3 + j], g1 = g[1 * 3 + j], g2 = g[2 * 3 + j];
        gg[0][j] = g0;
        gg[1][j] = (g0 + g1 + g2) / 2;
        gg[2][j] = (g0 - g1 + g2) / 2;
        gg[3][j] = g2;
    }
    for (int i = 0; i < 4; ++i) {
        const double r0 = gg[i][0], r1 = gg[i][1], r2 = gg[i][2];
        u[i][0] = r0;
        u[i][1] = (r0 + r1 + r2) / 2;
        u[i][2] = (r0 - r1 + r2) / 2;
        u[i][3] = r2;
    }
}

}  // namespace

bool WinogradConv::Available() {
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return true;
#endif
}

bool WinogradConv::Worthwhile(int64_t batch, int64_t in_channels, int64_t out_channels,
                              int64_t height, int64_t width) {
    return ProductMacs(batch, in_channels, out_channels, height, width) >= 2 * kMacsPerThread;
}

WinogradConv::WinogradConv(int64_t batch, int64_t in_channels, int64_t out_channels, int64_t height,
                           int64_t width, int64_t block, ConvActivation activation, int threads)
    : batch_(batch),
      in_(in_channels),
      out_(out_channels),
      height_(height),
      width_(width),
      block_(block),
      activation_(activation),
      tiles_h_((height + 1) / 2),
      tiles_w_((width + 1) / 2) {
    // One thread per kMacsPerThread multiply-adds at most: a small convolution is not worth
    // waking another thread for.
    const int64_t macs = ProductMacs(batch_, in_, out_, height_, width_);
    threads_ =
        static_cast<int>(std::clamp<int64_t>(macs / kMacsPerThread, 1, std::max(threads, 1)));
    // As many tiles per group as the cache allows, but enough groups for every thread to have
    // about four, so that their shares stay even.
    const int64_t fits = kGroupFloats / (kPositions * (in_ + out_)) / kRows * kRows;
    const int64_t per_share = (tiles_h_ * tiles_w_ * batch_ + 4 * threads_ - 1) / (4 * threads_);
    group_ = std::max(kRows, std::min(fits, (per_share + kRows - 1) / kRows * kRows));
    weights_.assign(kPositions * in_ * out_, 0.0f);
}

void WinogradConv::Pack(const float* weights) {
    // Panel of output channel o: its first channel's multiple of 16, 8 wide for the last one
    // when the count is not a multiple of 16; within it, in_channels rows of `width` values.
    for (int64_t o = 0; o < out_; ++o) {
        const int64_t panel = o / (2 * kLanes) * (2 * kLanes);
        const int64_t width = std::min<int64_t>(2 * kLanes, out_ - panel);
        for (int64_t c = 0; c < in_; ++c) {
            double u[4][4];
            TransformFilter(weights + (o * in_ + c) * 9, u);
            for (int64_t p = 0; p < kPositions; ++p) {
                weights_[p * in_ * out_ + panel * in_ + c * width + (o - panel)] =
                    static_cast<float>(u[p / 4][p % 4]);
            }
        }
    }
}

uint64_t WinogradConv::scratch_bytes() const {
    return static_cast<uint64_t>(threads_) * kPositions * group_ * (in_ + out_) * sizeof(float);
}

void WinogradConv::Run(const float* input, const float* bias, float* output, char* scratch) const {
    const Shape s{in_, out_, tiles_w_, group_, {height_, width_, block_}};
    const int64_t tiles = tiles_h_ * tiles_w_;
    const int64_t groups = (tiles + group_ - 1) / group_;
    const int64_t image_floats = height_ * width_;
    const float* weights = weights_.data();
#pragma omp parallel num_threads(threads_)
    {
        float* v = reinterpret_cast<float*>(scratch) +
                   omp_get_thread_num() * kPositions * group_ * (in_ + out_);
        float* m = v + kPositions * group_ * in_;
#pragma omp for schedule(static)
        for (int64_t job = 0; job < batch_ * groups; ++job) {
            const int64_t n = job / groups, first = job % groups * group_;
            RunGroup(s, input + n * image_floats * in_, weights, bias, activation_,
                     output + n * image_floats * out_, first, std::min(group_, tiles - first), v,
                     m);
        }
    }
}

}  // namespace kernels
