/*
 * Draws outlined text by copying pixels from cached masks, and falls back to putText near the
 * frame's edge. draw, extent and width all go through mask, which renders a line on first use and
 * finds it again by text and scale. The colour is not part of the key: a mask records just outline
 * or fill, and draw supplies the colour. Calls that look up a mask may change the cache, and
 * nothing here locks it.
 */
#include "io/text_line_cache.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
constexpr int kOutlineThickness = 4;
constexpr int kFillThickness = 2;

bool touches_border(const cv::Mat& canvas) {
    // A drawn pixel on the outermost row or column may mean that the text was cut there, so it
    // counts as too little room.
    return cv::countNonZero(canvas.row(0)) || cv::countNonZero(canvas.row(canvas.rows - 1)) ||
           cv::countNonZero(canvas.col(0)) || cv::countNonZero(canvas.col(canvas.cols - 1));
}

}  // namespace

size_t TextLineCache::KeyHash::operator()(const Key& k) const {
    // The shift keeps the two hashes from being mixed symmetrically; equal hashes are still told
    // apart by the key comparison.
    return std::hash<std::string>{}(k.text) ^ (std::hash<float>{}(k.scale) << 1);
}

int TextLineCache::width(const std::string& text, float scale) {
    return mask(text, scale).width_of_text;
}

const TextLineCache::Mask& TextLineCache::mask(const std::string& text, float scale) {
    Key key{text, scale};
    auto found = masks_.find(key);
    if (found != masks_.end()) return found->second;
    // Clearing destroys the stored masks, so a reference returned earlier must not be used after
    // another call to mask. Later insertions alone would leave it valid.
    if (masks_.size() >= kMaxLines) masks_.clear();
    return masks_.emplace(std::move(key), render(text, scale)).first->second;
}

// Renders the line on a canvas with room around it, grown until no pixel reaches the canvas
// edge, and keeps the smallest rectangle that holds every drawn pixel.
TextLineCache::Mask TextLineCache::render(const std::string& text, float scale) {
    Mask m;
    int baseline = 0;
    // Measured with the thicker of the two strokes, since the outline reaches further out than the
    // fill.
    const cv::Size size = cv::getTextSize(text, kFont, scale, kOutlineThickness, &baseline);
    m.width_of_text = size.width;
    for (int room = 16;; room *= 2) {
        const int above = size.height + room;
        cv::Mat canvas = cv::Mat::zeros(above + baseline + room, size.width + 2 * room, CV_8UC1);
        const cv::Point origin(room, above);
        cv::putText(canvas, text, origin, kFont, scale, cv::Scalar(kOutline), kOutlineThickness,
                    cv::LINE_8);
        // Drawn second, so the fill value replaces the outline value where the strokes overlap.
        cv::putText(canvas, text, origin, kFont, scale, cv::Scalar(kFill), kFillThickness,
                    cv::LINE_8);
        // The next round starts on a fresh canvas with twice the room: 16, 32, 64 and so on.
        if (touches_border(canvas)) continue;
        const cv::Rect drawn = cv::boundingRect(canvas);
        // Usually negative for top, as text stands above its origin: an origin row of 40 and a
        // first drawn row of 25 give -15.
        m.left = drawn.x - origin.x;
        m.top = drawn.y - origin.y;
        m.cols = drawn.width;
        m.rows = drawn.height;
        m.kinds.resize(static_cast<size_t>(m.cols) * m.rows);
        for (int r = 0; r < m.rows; ++r)
            std::memcpy(&m.kinds[static_cast<size_t>(r) * m.cols], canvas.ptr(drawn.y + r, drawn.x),
                        static_cast<size_t>(m.cols));
        return m;
    }
}

FrameArea TextLineCache::extent(const std::string& text, int x, int y, float scale, int frame_w,
                                int frame_h) {
    return area_of(mask(text, scale), x, y, frame_w, frame_h);
}

FrameArea TextLineCache::area_of(const Mask& m, int x, int y, int frame_w, int frame_h) {
    const int left = x + m.left, top = y + m.top;
    // A mask without pixels, as from an empty text, has no area. The margin lets a line just off
    // the frame through to the clipping below.
    const bool far_outside = m.cols == 0 || left >= frame_w + kEdgeRoom ||
                             top >= frame_h + kEdgeRoom || left + m.cols <= -kEdgeRoom ||
                             top + m.rows <= -kEdgeRoom;
    if (far_outside) return {};
    // putText near the edge may differ from the mask by a pixel within the room kept.
    return FrameArea{left - kEdgeRoom, top - kEdgeRoom, m.cols + 2 * kEdgeRoom,
                     m.rows + 2 * kEdgeRoom}
        .intersection({0, 0, frame_w, frame_h});
}

FrameArea TextLineCache::draw(uint8_t* bgra, int frame_w, int frame_h, const std::string& text,
                              int x, int y, float scale, unsigned int colour) {
    const Mask& m = mask(text, scale);
    const FrameArea touched = area_of(m, x, y, frame_w, frame_h);
    if (touched.empty()) return {};
    const int left = x + m.left, top = y + m.top;
    const int right = left + m.cols, bottom = top + m.rows;  // exclusive
    // In a frame 640 wide, right may be at most 638, so the last drawn column is 637 and two
    // columns stay free.
    const bool inside = left >= kEdgeRoom && top >= kEdgeRoom && right <= frame_w - kEdgeRoom &&
                        bottom <= frame_h - kEdgeRoom;
    if (!inside) {
        put_text(bgra, frame_w, frame_h, text, x, y, scale, colour);
        return touched;
    }
    // Bytes go in B, G, R, A order: colour 0xFF8000 is stored as 0x00, 0x80, 0xFF, 255.
    const uint8_t fill[4] = {static_cast<uint8_t>(colour & 0xFF),
                             static_cast<uint8_t>((colour >> 8) & 0xFF),
                             static_cast<uint8_t>((colour >> 16) & 0xFF), 255};
    const uint8_t outline[4] = {0, 0, 0, 255};
    for (int r = 0; r < m.rows; ++r) {
        const uint8_t* kinds = &m.kinds[static_cast<size_t>(r) * m.cols];
        // Assumes rows packed without padding, frame_w * 4 bytes apart. There is no bounds check
        // in the loops; the inside test above is what keeps them within the frame.
        uint8_t* row = bgra + (static_cast<size_t>(top + r) * frame_w + left) * 4;
        for (int c = 0; c < m.cols; ++c) {
            // Skipped pixels keep the picture behind the text.
            if (kinds[c] == kNone) continue;
            std::memcpy(row + 4 * c, kinds[c] == kFill ? fill : outline, 4);
        }
    }
    return touched;
}

void TextLineCache::put_text(uint8_t* bgra, int frame_w, int frame_h, const std::string& text,
                             int x, int y, float scale, unsigned int colour) {
    // The Mat wraps the caller's buffer without copying, so putText writes straight into the frame
    // and clips at its edges.
    cv::Mat frame(frame_h, frame_w, CV_8UC4, bgra);
    const cv::Scalar fill(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF, 255);
    cv::putText(frame, text, {x, y}, kFont, scale, cv::Scalar(0, 0, 0, 255), kOutlineThickness,
                cv::LINE_8);
    cv::putText(frame, text, {x, y}, kFont, scale, fill, kFillThickness, cv::LINE_8);
}
