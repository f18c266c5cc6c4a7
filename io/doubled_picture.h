// A picture shown doubled in both directions inside a larger BGRA frame, kept as the JPEG codec's
// planes instead of being written into the frame: its luma doubled in width, its chroma at the
// picture's own resolution, which is exactly the 4:2:0 chroma of the doubled picture. The encoder
// codes whole tiles of the picture from the planes; the frame receives the picture's pixels only
// where something is drawn over it, in the part tiles cannot cover, or when a reader needs them
// all. A copy of the picture is kept for that.
#pragma once

#include <cstdint>
#include <vector>

#include "io/frame_area.h"
#include "io/picture_planes.h"

class DoubledPicture {
public:
    // Takes a w x h BGRA picture (rows packed) whose double lies at `area` of a frame frame_w
    // pixels wide; area.x and area.y must be even, area.w = 2 w and area.h = 2 h. Writes into the
    // frame the picture's pixels that lie outside whole tiles.
    void take(const uint8_t* bgra, int w, int h, const FrameArea& area, uint8_t* frame,
              int frame_w);
    // The frame's pixels are no longer the letterboxed picture's (a new camera frame).
    void drop() { pending_ = false; }

    // Writes the picture's pixels into the frame in the tiles that meet `region`, so that it can
    // be drawn on; nothing when no picture is pending.
    void write_into_frame(const FrameArea& region, uint8_t* frame);
    // Writes every pixel of the picture that the frame does not hold yet.
    void complete(uint8_t* frame);

    // True while some of the picture's pixels exist only in the planes.
    bool pending() const { return pending_; }
    const PicturePlanes& planes() const { return planes_; }

private:
    void write_tiles(const FrameArea& tiles, uint8_t* frame);
    void write_pixels(const FrameArea& part, uint8_t* frame);

    bool pending_ = false;
    int w_ = 0, frame_w_ = 0;
    std::vector<uint8_t> picture_;  // the BGRA picture
    std::vector<uint8_t> y_, cb_, cr_;
    PicturePlanes planes_;
};
