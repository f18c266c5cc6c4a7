#include "models/kernels/block_max_pool.h"

#include <omp.h>

#include <algorithm>

namespace kernels {

namespace {
namespace pooling {  // named apart from the other kernels' helpers, which share a unity build

// 4 floats anywhere in memory, as the compiler's vector extension: one SSE or NEON register.
typedef float Vec __attribute__((vector_size(16), aligned(4), may_alias));
constexpr int64_t kLanes = 4;

inline Vec& At(float* p) { return *reinterpret_cast<Vec*>(p); }
inline const Vec& At(const float* p) { return *reinterpret_cast<const Vec*>(p); }

// The `block` channels of one pixel, in registers.
template <int64_t block>
struct Pixel {
    static constexpr int64_t kVecs = block / kLanes;
    Vec v[kVecs];

    explicit Pixel(const float* p) {
        for (int64_t i = 0; i < kVecs; ++i) v[i] = At(p + i * kLanes);
    }
    void MaxWith(const float* p) {
        for (int64_t i = 0; i < kVecs; ++i) {
            const Vec w = At(p + i * kLanes);
            v[i] = v[i] > w ? v[i] : w;
        }
    }
    void Store(float* p) const {
        for (int64_t i = 0; i < kVecs; ++i) At(p + i * kLanes) = v[i];
    }
};

struct Geometry {
    int64_t height, width, out_h, out_w, size_h, size_w, pad_top, pad_left;
};

// One channel block of one image: `block` floats per pixel, rows of width * block floats.
// `column` holds width * block floats: the maxima down the current window's rows. Each maximum
// is taken pixel by pixel in registers, so that the steps of neighbouring pixels' windows
// overlap instead of waiting on each other.
template <int64_t block>
void PoolPlane(const Geometry& g, const float* in, float* out, float* column) {
    const int64_t row_floats = g.width * block;
    for (int64_t y = 0; y < g.out_h; ++y) {
        const int64_t top = std::max<int64_t>(0, y - g.pad_top);
        const int64_t bottom = std::min(g.height, y - g.pad_top + g.size_h);
        for (int64_t i = 0; i < row_floats; i += block) {
            Pixel<block> m(in + top * row_floats + i);
            for (int64_t r = top + 1; r < bottom; ++r) m.MaxWith(in + r * row_floats + i);
            m.Store(column + i);
        }
        float* out_row = out + y * g.out_w * block;
        for (int64_t x = 0; x < g.out_w; ++x) {
            const int64_t left = std::max<int64_t>(0, x - g.pad_left);
            const int64_t right = std::min(g.width, x - g.pad_left + g.size_w);
            Pixel<block> m(column + left * block);
            for (int64_t c = left + 1; c < right; ++c) m.MaxWith(column + c * block);
            m.Store(out_row + x * block);
        }
    }
}

}  // namespace pooling
}  // namespace

BlockMaxPool::BlockMaxPool(int64_t planes, int64_t block, int64_t height, int64_t width,
                           const int64_t size[2], const int64_t padding[4], int threads)
    : planes_(planes),
      block_(block),
      height_(height),
      width_(width),
      out_h_(height + padding[0] + padding[2] - size[0] + 1),
      out_w_(width + padding[1] + padding[3] - size[1] + 1),
      size_h_(size[0]),
      size_w_(size[1]),
      pad_top_(padding[0]),
      pad_left_(padding[1]),
      threads_(std::max(threads, 1)) {}

uint64_t BlockMaxPool::scratch_bytes() const {
    return static_cast<uint64_t>(threads_) * width_ * block_ * sizeof(float);
}

void BlockMaxPool::Run(const float* input, float* output, char* scratch) const {
    const pooling::Geometry g{height_, width_,  out_h_,   out_w_,
                              size_h_, size_w_, pad_top_, pad_left_};
    const int64_t in_plane = height_ * width_ * block_, out_plane = out_h_ * out_w_ * block_;
    // The whole team, even for fewer planes than threads: a smaller team would end workers that
    // the next layer starts again.
#pragma omp parallel for schedule(static) num_threads(threads_)
    for (int64_t i = 0; i < planes_; ++i) {
        float* column = reinterpret_cast<float*>(scratch) + omp_get_thread_num() * width_ * block_;
        if (block_ == 16) {
            pooling::PoolPlane<16>(g, input + i * in_plane, output + i * out_plane, column);
        } else {
            pooling::PoolPlane<8>(g, input + i * in_plane, output + i * out_plane, column);
        }
    }
}

}  // namespace kernels
