#include "io/doubled_picture.h"

#include <algorithm>

#include "io/bgra_to_ycc.h"
#include "libyuv/scale_argb.h"

namespace {

// Past this many areas drawn on, the whole picture is written into the frame.
constexpr size_t kMaxAreasInFrame = 64;

int round_down(int v, int step) {
    return v >= 0 ? v / step * step : -((-v + step - 1) / step) * step;
}
int round_up(int v, int step) { return -round_down(-v, step); }

// The smallest area of whole tiles that holds `a`.
FrameArea whole_tiles_around(const FrameArea& a) {
    const int left = round_down(a.x, kJpegTileW), top = round_down(a.y, kJpegTileH);
    return {left, top, round_up(a.x + a.w, kJpegTileW) - left,
            round_up(a.y + a.h, kJpegTileH) - top};
}

// The largest area of whole tiles inside `a` (empty when there is none).
FrameArea whole_tiles_inside(const FrameArea& a) {
    const int left = round_up(a.x, kJpegTileW), top = round_up(a.y, kJpegTileH);
    const int right = round_down(a.x + a.w, kJpegTileW);
    const int bottom = round_down(a.y + a.h, kJpegTileH);
    if (right <= left || bottom <= top) return {};
    return {left, top, right - left, bottom - top};
}

}  // namespace

void DoubledPicture::take(const uint8_t* bgra, int w, int h, const FrameArea& area, uint8_t* frame,
                          int frame_w) {
    w_ = w;
    frame_w_ = frame_w;
    const size_t pixels = static_cast<size_t>(w) * h;
    picture_.assign(bgra, bgra + 4 * pixels);  // the frame may overlap the picture's memory
    planes_.area = area;
    planes_.also_in_frame.clear();
    // The planes' chroma is the frame's only when the picture's pixel pairs line up with it.
    const bool aligned = area.x % 2 == 0 && area.y % 2 == 0;
    planes_.only_here = aligned ? whole_tiles_inside(area) : FrameArea{};
    pending_ = !planes_.only_here.empty();
    if (pending_) {
        y_.resize(2 * pixels);
        cb_.resize(pixels);
        cr_.resize(pixels);
        bgra_to_ycc_doubled(picture_.data(), pixels, y_.data(), cb_.data(), cr_.data());
        planes_.y = y_.data();
        planes_.cb = cb_.data();
        planes_.cr = cr_.data();
    }
    // Around the whole tiles: the rows and columns that share tiles with the bars.
    const FrameArea& in = planes_.only_here;
    if (!pending_) {
        write_pixels(area, frame);
        return;
    }
    const FrameArea ring[] = {
        {area.x, area.y, area.w, in.y - area.y},
        {area.x, in.y + in.h, area.w, area.y + area.h - in.y - in.h},
        {area.x, in.y, in.x - area.x, in.h},
        {in.x + in.w, in.y, area.x + area.w - in.x - in.w, in.h},
    };
    for (const FrameArea& part : ring)
        if (!part.empty()) write_pixels(part, frame);
}

void DoubledPicture::write_into_frame(const FrameArea& region, uint8_t* frame) {
    if (!pending_) return;
    const FrameArea wanted = region.intersection(planes_.only_here);
    if (wanted.empty()) return;
    if (planes_.also_in_frame.size() >= kMaxAreasInFrame) {
        complete(frame);
        return;
    }
    const FrameArea tiles = whole_tiles_around(wanted);
    write_tiles(tiles, frame);
    planes_.also_in_frame.push_back(tiles);
}

void DoubledPicture::complete(uint8_t* frame) {
    if (!pending_) return;
    pending_ = false;
    write_tiles(planes_.only_here, frame);
}

// The tiles of `tiles` that the frame does not hold yet; those written before may have been drawn
// on since and are left as they are.
void DoubledPicture::write_tiles(const FrameArea& tiles, uint8_t* frame) {
    for (int y = tiles.y; y < tiles.y + tiles.h; y += kJpegTileH)
        for (int x = tiles.x; x < tiles.x + tiles.w; x += kJpegTileW) {
            const FrameArea tile{x, y, kJpegTileW, kJpegTileH};
            const bool written =
                std::any_of(planes_.also_in_frame.begin(), planes_.also_in_frame.end(),
                            [&](const FrameArea& a) { return a.meets(tile); });
            if (!written) write_pixels(tile, frame);
        }
}

// The doubled picture's pixels of `part` (inside the area, at even offsets from its corner).
// libyuv's point sampling at exactly twice the size repeats every pixel twice each way.
void DoubledPicture::write_pixels(const FrameArea& part, uint8_t* frame) {
    const FrameArea& area = planes_.area;
    const int sx = (part.x - area.x) / 2, sy = (part.y - area.y) / 2;
    const uint8_t* src = picture_.data() + (static_cast<size_t>(sy) * w_ + sx) * 4;
    uint8_t* dst = frame + (static_cast<size_t>(part.y) * frame_w_ + part.x) * 4;
    libyuv::ARGBScale(src, w_ * 4, part.w / 2, part.h / 2, dst, frame_w_ * 4, part.w, part.h,
                      libyuv::kFilterNone);
}
