// The picture object's operations. Drawing and scaling wrap the frame memory in OpenCV image
// headers without copying.
#include "io/image_yolov6.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "io/yuyv_to_bgra.h"

namespace {

// 0xRRGGBB to an opaque BGRA colour.
cv::Scalar bgra_colour(unsigned int colour) {
    return cv::Scalar(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF, 255);
}

const cv::Scalar opaque_black(0, 0, 0, 255);

}  // namespace

Image::Image()
    : img_buffer{nullptr, nullptr},
      buf_id(0),
      img_h(0),
      img_w(0),
      img_c(0),
      out_h(0),
      out_w(0),
      out_c(0) {}

int8_t Image::init(unsigned int img_w_, unsigned int img_h_, unsigned int img_c_,
                   unsigned int out_w_, unsigned int out_h_, unsigned int out_c_, void* mem) {
    img_w = img_w_;
    img_h = img_h_;
    img_c = img_c_;
    out_w = out_w_;
    out_h = out_h_;
    out_c = out_c_;
    img_buffer[0] = static_cast<unsigned char*>(mem);
    img_buffer[1] = img_buffer[0] + static_cast<size_t>(out_w) * out_h * out_c;
    for (FrameRecord& r : records) r.unknown(whole_frame());
    return 0;
}

const std::vector<FrameArea>& Image::content_areas() const { return records[buf_id].content(); }

FrameToEncode Image::frame_to_encode() const {
    const DoubledPicture& picture = doubled[buf_id];
    return {img_buffer[buf_id], &records[buf_id].content(),
            picture.pending() ? &picture.planes() : nullptr};
}

void Image::settle() { doubled[buf_id].complete(img_buffer[buf_id]); }

FrameArea Image::whole_frame() const {
    return {0, 0, static_cast<int>(out_w), static_cast<int>(out_h)};
}

FrameArea Image::rows_holding(size_t bytes) const {
    const size_t row_bytes = static_cast<size_t>(out_w) * out_c;
    if (row_bytes == 0) return {};
    const size_t rows = std::min((bytes + row_bytes - 1) / row_bytes, static_cast<size_t>(out_h));
    return {0, 0, static_cast<int>(out_w), static_cast<int>(rows)};
}

unsigned char Image::get_buf_id() { return buf_id; }

unsigned char* Image::complete_img(unsigned char index) {
    if (index < 2) doubled[index].complete(img_buffer[index]);
    return img_buffer[index];
}

void Image::camera_to_image(const unsigned char* src, int size) {
    buf_id = (buf_id + 1) % 2;
    // A size beyond the buffer would write into the other buffer or past the memory.
    const size_t capacity = static_cast<size_t>(out_w) * out_h * out_c;
    const size_t bytes = size > 0 ? std::min(static_cast<size_t>(size), capacity) : 0;
    std::memcpy(img_buffer[buf_id], src, bytes);
    doubled[buf_id].drop();  // the frame it was part of is being replaced
    records[buf_id].wrote(rows_holding(bytes), whole_frame());
}

void Image::convert_format() {
    // Converting from the last pair to the first reads every source byte before it is
    // overwritten, so the result needs no scratch area and no copy back.
    settle();
    unsigned char* buf = img_buffer[buf_id];
    yuyv_to_bgra(buf, buf, static_cast<size_t>(img_w) * img_h / 2);
    records[buf_id].wrote(rows_holding(static_cast<size_t>(img_w) * img_h * 4), whole_frame());
}

void Image::convert_size(int src_w, int dst_w, int src_h, int dst_h, bool pad) {
    if (src_w == dst_w && src_h == dst_h && !pad) return;

    settle();
    unsigned char* buf = img_buffer[buf_id];
    const bool resize = src_w != dst_w && src_h != dst_h;
    if (resize && (dst_w <= 0 || dst_h <= 0)) return;  // no picture to scale to
    if (pad && dst_w == 2 * src_w && dst_h == 2 * src_h && double_into_frame(dst_w, dst_h)) return;

    cv::Mat work(static_cast<int>(img_h), static_cast<int>(img_w), CV_8UC4, buf);
    cv::Mat resized;
    if (resize) {
        cv::resize(work, resized, cv::Size(dst_w, dst_h), 0, 0, cv::INTER_NEAREST);
        work = resized;
    }
    cv::Mat bordered;
    if (pad) {
        // A target larger than the output gets no border on that side rather than a negative one.
        const int horizontal = std::max(static_cast<int>(out_w) - dst_w, 0);
        const int vertical = std::max(static_cast<int>(out_h) - dst_h, 0);
        cv::copyMakeBorder(work, bordered, vertical / 2, vertical - vertical / 2, horizontal / 2,
                           horizontal - horizontal / 2, cv::BORDER_CONSTANT, opaque_black);
        work = bordered;
    }
    // Sizes that do not add up to the output frame copy no more than either side holds.
    const size_t out_bytes = static_cast<size_t>(out_w) * out_h * out_c;
    const size_t work_bytes = work.total() * work.elemSize();
    if (work.data != buf) std::memcpy(buf, work.data, std::min(out_bytes, work_bytes));
    records[buf_id].unknown(whole_frame());
}

// The system's call: the picture doubled into the middle of the output frame, black around it.
// The doubled picture takes the picture from the frame's memory before the bars are painted over
// it and writes only the pixels that share tiles with the bars; the rest stays in its planes.
bool Image::double_into_frame(int dst_w, int dst_h) {
    const int frame_w = static_cast<int>(out_w);
    const int frame_h = static_cast<int>(out_h);
    const bool fits = dst_w <= frame_w && dst_h <= frame_h && out_c == 4 &&
                      static_cast<int>(img_w) * 2 == dst_w && static_cast<int>(img_h) * 2 == dst_h;
    if (!fits) return false;

    const FrameArea picture{(frame_w - dst_w) / 2, (frame_h - dst_h) / 2, dst_w, dst_h};
    unsigned char* buf = img_buffer[buf_id];
    doubled[buf_id].take(buf, static_cast<int>(img_w), static_cast<int>(img_h), picture, buf,
                         frame_w);
    paint_bars(picture);
    records[buf_id].letterboxed(picture);
    return true;
}

// The black bars around the picture: all of them the first time, afterwards only where something
// was written over them since.
void Image::paint_bars(const FrameArea& picture) {
    const int frame_w = static_cast<int>(out_w);
    const int frame_h = static_cast<int>(out_h);
    const FrameArea bars[] = {
        {0, 0, frame_w, picture.y},                                                     // top
        {0, picture.y + picture.h, frame_w, frame_h - picture.y - picture.h},           // bottom
        {0, picture.y, picture.x, picture.h},                                           // left
        {picture.x + picture.w, picture.y, frame_w - picture.x - picture.w, picture.h}  // right
    };
    cv::Mat frame(frame_h, frame_w, CV_8UC4, img_buffer[buf_id]);
    const auto paint_over = [&](const FrameArea& written) {
        for (const FrameArea& bar : bars) {
            const FrameArea a = bar.intersection(written);
            if (!a.empty()) frame(cv::Rect(a.x, a.y, a.w, a.h)).setTo(opaque_black);
        }
    };
    const FrameRecord& record = records[buf_id];
    if (!record.bars_painted()) {
        paint_over(whole_frame());
        return;
    }
    for (const FrameArea& written : record.written_since()) paint_over(written);
}

void Image::draw_rect(int x, int y, int w, int h, const char* label, unsigned int colour) {
    const int W = static_cast<int>(img_w);
    const int H = static_cast<int>(img_h);
    const int hw = static_cast<int>(std::round(w * 0.5));
    const int hh = static_cast<int>(std::round(h * 0.5));
    int x0 = x - hw;
    int x1 = x - 1 + hw;
    int y0 = y - hh;
    int y1 = y - 1 + hh;
    if (x0 <= 0) x0 = 1;
    if (x1 >= W - 1) x1 = W - 2;
    if (y0 <= 0) y0 = 1;
    if (y1 >= H - 1) y1 = H - 2;
    write_string_rgb_boundingbox(label, 1, x0, y0, x1, y1, 0.5f, colour);
}

void Image::write_string_rgb_boundingbox(std::string text, unsigned int align, unsigned int x0,
                                         unsigned int y0, unsigned int x1, unsigned int y1,
                                         float scale, unsigned int colour) {
    settle();
    cv::Mat frame(static_cast<int>(img_h), static_cast<int>(img_w), CV_8UC4, img_buffer[buf_id]);
    const cv::Scalar fill = bgra_colour(colour);
    // Corners of boxes that lie off the frame arrive as wrapped negatives; read them back signed.
    const int left = static_cast<int>(x0);
    const int top = static_cast<int>(y0);
    cv::rectangle(frame, cv::Point(left, top),
                  cv::Point(static_cast<int>(x1), static_cast<int>(y1)), fill, 2, cv::LINE_8);

    const int font = cv::FONT_HERSHEY_SIMPLEX | cv::FONT_ITALIC;
    int baseline = 0;
    const int tw = cv::getTextSize(text, font, scale, 3, &baseline).width;
    const int frame_w = static_cast<int>(img_w);
    cv::Point from, to, origin;
    if (align == 1) {
        from = {left - 1, top - 15};
        to = {left + tw, top};
        origin = {left, top - 5};
    } else if (align == 2) {
        from = {frame_w - left - tw - 1, top - 15};
        to = {frame_w - left, top};
        origin = {frame_w - left - tw, top - 5};
    } else {
        from = {-1, -15};
        to = {tw, 0};
        origin = {0, -5};
    }
    cv::rectangle(frame, from, to, fill, cv::FILLED, cv::LINE_8);
    cv::putText(frame, text, origin, font, scale, opaque_black, 1, cv::LINE_8);
    records[buf_id].wrote(rows_holding(static_cast<size_t>(img_w) * img_h * 4), whole_frame());
}

void Image::write_string_rgb(std::string text, unsigned int align, unsigned int x, unsigned int y,
                             float scale, unsigned int colour) {
    const int frame_w = static_cast<int>(out_w);
    int origin_x = 0, origin_y = 0;
    if (align == 1) {
        origin_x = static_cast<int>(x);
        origin_y = static_cast<int>(y);
    } else if (align == 2) {
        origin_x = frame_w - static_cast<int>(x) - text_lines.width(text, scale);
        origin_y = static_cast<int>(y);
    }
    const int frame_h = static_cast<int>(out_h);
    // The line is drawn over the picture's pixels, which the frame may not hold there yet.
    doubled[buf_id].write_into_frame(
        text_lines.extent(text, origin_x, origin_y, scale, frame_w, frame_h), img_buffer[buf_id]);
    records[buf_id].drew(text_lines.draw(img_buffer[buf_id], frame_w, frame_h, text, origin_x,
                                         origin_y, scale, colour));
}
