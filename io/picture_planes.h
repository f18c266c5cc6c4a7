// What the JPEG encoder takes of a presented frame: its BGRA memory, the areas outside which it is
// black, and a picture doubled in both directions that parts of the frame hold only as the codec's
// planes (no pixels written there).
#pragma once

#include <cstdint>
#include <vector>

#include "io/frame_area.h"

// The encoder's tiles: one restart interval each, 4:2:0 MCUs of 16 x 16 pixels. The presented
// frame's letterbox bars are 320 pixels wide, so tiles of that width are wholly bar or picture.
constexpr int kJpegTileW = 320;
constexpr int kJpegTileH = 16;

struct PicturePlanes {
    FrameArea area;  // where the doubled picture lies in the frame; x and y even
    // Luma: area.h / 2 rows of area.w samples, row r standing for frame rows area.y + 2r and
    // area.y + 2r + 1. Chroma: area.h / 2 rows of area.w / 2 samples each, the 4:2:0 chroma of
    // the doubled picture (each 2 x 2 block of it is one picture pixel).
    const uint8_t* y = nullptr;
    const uint8_t* cb = nullptr;
    const uint8_t* cr = nullptr;
    // Whole tiles inside `only_here`, that meet none of `also_in_frame`, hold the picture in these
    // planes only; the frame's pixels there are not the picture's. Both are made of whole tiles.
    FrameArea only_here;
    std::vector<FrameArea> also_in_frame;
};

struct FrameToEncode {
    const uint8_t* bgra = nullptr;                   // width x height pixels (B, G, R, any)
    const std::vector<FrameArea>* content = nullptr;  // every pixel outside these is black
    const PicturePlanes* planes = nullptr;           // nullptr: the frame holds every pixel
};
