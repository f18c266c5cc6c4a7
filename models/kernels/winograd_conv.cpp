#include "models/kernels/winograd_conv.h"

#include <omp.h>

#include <algorithm>

namespace kernels {

namespace {

constexpr int64_t kPositions = 16;  // values of a transformed 4x4 tile
constexpr int64_t kRows = 6;        // tiles per step of the matrix product
// Floats of transformed inputs and products a thread keeps per group, to stay in its cache.
constexpr int64_t kGroupFloats = 64 * 1024;
constexpr int64_t kMacsPerThread = 4 << 20;

// A channel blocked image: the channels from `channel` of pixel (y, x) are at
// Plane(channel) + Pixel(y, x). A block of all the channels is the channels-last layout.
struct Blocked {
    int64_t height, width, block;
    int64_t Plane(int64_t channel) const {
        return channel / block * height * width * block + channel % block;
    }
    int64_t Pixel(int64_t y, int64_t x) const { return (y * width + x) * block; }
};

struct Shape {
    int64_t in, out, tiles_w, group;
    Blocked input, output;  // of the same size, each in its own block
};

// The arithmetic is written on vectors of the compiler's vector extensions: 8 floats in AVX2
// registers with FMA on x86 (pairs of NEON registers on arm64), and on x86 also 16 floats in
// AVX-512 registers; the width is chosen at run time.
namespace lanes8 {
#if defined(__x86_64__)
#define WINOGRAD_TARGET __attribute__((target("avx2,fma")))
#else
#define WINOGRAD_TARGET
#endif
#define WINOGRAD_LANES 8
#include "models/kernels/winograd_tiles.inc"
#undef WINOGRAD_LANES
#undef WINOGRAD_TARGET
}  // namespace lanes8

#if defined(__x86_64__)
namespace lanes16 {
#define WINOGRAD_TARGET __attribute__((target("avx512f,avx2,fma")))
#define WINOGRAD_LANES 16
#include "models/kernels/winograd_tiles.inc"
#undef WINOGRAD_LANES
#undef WINOGRAD_TARGET
}  // namespace lanes16
#endif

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

int WinogradConv::Lanes(int64_t in_block, int64_t out_block) {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f") && in_block % 16 == 0 && out_block % 16 == 0) return 16;
#else
    (void)in_block, (void)out_block;
#endif
    return 8;
}

bool WinogradConv::Worthwhile(int64_t batch, int64_t in_channels, int64_t out_channels,
                              int64_t height, int64_t width) {
    return ProductMacs(batch, in_channels, out_channels, height, width) >= 2 * kMacsPerThread;
}

WinogradConv::WinogradConv(int64_t batch, int64_t in_channels, int64_t out_channels, int64_t height,
                           int64_t width, int64_t in_block, int64_t out_block, int lanes,
                           ConvActivation activation, int threads)
    : batch_(batch),
      in_(in_channels),
      out_(out_channels),
      height_(height),
      width_(width),
      in_block_(in_block),
      out_block_(out_block),
      lanes_(lanes),
      activation_(activation),
      tiles_h_((height + 1) / 2),
      tiles_w_((width + 1) / 2) {
    // Every run takes the whole team: a team smaller than the one before makes the threading
    // library end the surplus workers, and the next larger team start them again, tens of
    // microseconds each and dozens per inference.
    threads_ = std::max(threads, 1);
    // As many tiles per group as the cache allows, but enough groups for every thread to have
    // about four, so that their shares stay even.
    const int64_t fits = kGroupFloats / (kPositions * (in_ + out_)) / kRows * kRows;
    const int64_t per_share = (tiles_h_ * tiles_w_ * batch_ + 4 * threads_ - 1) / (4 * threads_);
    group_ = std::max(kRows, std::min(fits, (per_share + kRows - 1) / kRows * kRows));
    weights_.assign(kPositions * in_ * out_, 0.0f);
}

void WinogradConv::Pack(const float* weights) {
    // Panel of output channel o: its first channel's multiple of two vectors, one vector wide
    // for the last one when the count is not such a multiple; within it, in_channels rows of
    // `width` values.
    const int64_t two = 2 * lanes_;
    for (int64_t o = 0; o < out_; ++o) {
        const int64_t panel = o / two * two;
        const int64_t width = std::min<int64_t>(two, out_ - panel);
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
    const Blocked in_at{height_, width_, in_block_}, out_at{height_, width_, out_block_};
    const Shape s{in_, out_, tiles_w_, group_, in_at, out_at};
    const int64_t tiles = tiles_h_ * tiles_w_;
    const int64_t groups = (tiles + group_ - 1) / group_;
    const int64_t image_floats = height_ * width_;
    const float* weights = weights_.data();
    auto* run_group = &lanes8::RunGroup;
#if defined(__x86_64__)
    if (lanes_ == 16) run_group = &lanes16::RunGroup;
#endif
#pragma omp parallel num_threads(threads_)
    {
        float* v = reinterpret_cast<float*>(scratch) +
                   omp_get_thread_num() * kPositions * group_ * (in_ + out_);
        float* m = v + kPositions * group_ * in_;
#pragma omp for schedule(static)
        for (int64_t job = 0; job < batch_ * groups; ++job) {
            const int64_t n = job / groups, first = job % groups * group_;
            run_group(s, input + n * image_floats * in_, weights, bias, activation_,
                      output + n * image_floats * out_, first, std::min(group_, tiles - first), v,
                      m);
        }
    }
}

}  // namespace kernels
