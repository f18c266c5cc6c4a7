// A rectangle of a frame in pixels: columns x to x + w - 1, rows y to y + h - 1.
#pragma once

#include <algorithm>

struct FrameArea {
    int x = 0, y = 0, w = 0, h = 0;

    bool empty() const { return w <= 0 || h <= 0; }

    FrameArea intersection(const FrameArea& o) const {
        const int left = std::max(x, o.x), top = std::max(y, o.y);
        const int right = std::min(x + w, o.x + o.w), bottom = std::min(y + h, o.y + o.h);
        return {left, top, std::max(right - left, 0), std::max(bottom - top, 0)};
    }

    bool meets(const FrameArea& o) const { return !intersection(o).empty(); }

    // The smallest area that holds both.
    FrameArea joined(const FrameArea& o) const {
        if (empty()) return o;
        if (o.empty()) return *this;
        const int left = std::min(x, o.x), top = std::min(y, o.y);
        return {left, top, std::max(x + w, o.x + o.w) - left, std::max(y + h, o.y + o.h) - top};
    }
};
