// Outlined text lines drawn from masks rendered once per text instead of with putText each time.
//
// A line is putText's Hershey simplex text drawn twice at one origin: black with thickness 4,
// then in its colour with thickness 2. putText places every stroke relative to the integer origin
// in fixed point, so moving the origin by whole pixels moves every drawn pixel by the same amount:
// the pixels of a text, rendered once around the origin (0, 0), are the pixels of that text at any
// origin. That holds while no stroke meets the frame's edge, where OpenCV clips the outline of
// each stroke in fixed point; a line that comes within kEdgeRoom pixels of the edge is drawn with
// putText itself. The stage times and detection lines repeat from frame to frame, so most lines
// are drawn from a mask.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "io/frame_area.h"

class TextLineCache {
public:
    // Draws text with its bottom-left at (x, y) on a BGRA frame: a black outline and the colour
    // (0xRRGGBB) inside, the same pixels as the two putText calls; pixels off the frame are left
    // out. Returns the area of the frame that holds every pixel drawn.
    FrameArea draw(uint8_t* bgra, int frame_w, int frame_h, const std::string& text, int x, int y,
                   float scale, unsigned int colour);

    // The area that draw returns for the same line, without drawing it.
    FrameArea extent(const std::string& text, int x, int y, float scale, int frame_w, int frame_h);

    // Width of text as getTextSize gives it for the outline's thickness.
    int width(const std::string& text, float scale);

private:
    enum Kind : uint8_t { kNone = 0, kOutline = 1, kFill = 2 };
    struct Mask {
        int width_of_text = 0;  // getTextSize's width, thickness 4
        int left = 0, top = 0;  // of the mask relative to the origin
        int cols = 0, rows = 0;
        std::vector<uint8_t> kinds;  // rows x cols of Kind
    };

    const Mask& mask(const std::string& text, float scale);
    static Mask render(const std::string& text, float scale);
    // The area a line drawn from `m` with its origin at (x, y) may touch.
    static FrameArea area_of(const Mask& m, int x, int y, int frame_w, int frame_h);
    static void put_text(uint8_t* bgra, int frame_w, int frame_h, const std::string& text, int x,
                         int y, float scale, unsigned int colour);

    static constexpr int kEdgeRoom = 2;

    struct Key {
        std::string text;
        float scale;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const;
    };
    // Lines seen lately; emptied when it holds kMaxLines, so texts that never repeat (a stage
    // time that drifts) cannot make it grow without end.
    static constexpr size_t kMaxLines = 256;
    std::unordered_map<Key, Mask, KeyHash> masks_;
};
