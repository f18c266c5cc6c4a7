// What the picture object knows about the pixels of one of its output buffers, so that the
// letterbox bars are painted only where something was written over them since they were last
// painted, and so that the encoder need not read the parts that are certainly black.
#pragma once

#include <vector>

#include "io/frame_area.h"

class FrameRecord {
  public:
    // Memory of unknown content, such as a buffer never letterboxed.
    void unknown(const FrameArea& whole);
    // Pixels written that do not belong to a letterboxed frame (camera frame, conversion, boxes,
    // other scaling): the whole frame may hold anything.
    void wrote(const FrameArea& area, const FrameArea& whole);
    // Pixels drawn onto the frame (a text line): only that area may hold more than before.
    void drew(const FrameArea& area);
    // The bars are black again and the picture fills its area.
    void letterboxed(const FrameArea& picture);

    bool bars_painted() const { return bars_painted_; }
    // Areas written since the bars were last painted.
    const std::vector<FrameArea>& written_since() const { return written_since_; }
    // Every pixel outside these areas is opaque black (B = G = R = 0).
    const std::vector<FrameArea>& content() const { return content_; }

  private:
    static void add(std::vector<FrameArea>& areas, const FrameArea& area);

    bool bars_painted_ = false;
    std::vector<FrameArea> written_since_;
    std::vector<FrameArea> content_;
};
