// The picture object: two frame buffers over external memory that carry a camera frame from the
// capture thread through colour conversion, drawing and scaling to the encoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/doubled_picture.h"
#include "io/frame_area.h"
#include "io/frame_record.h"
#include "io/picture_planes.h"
#include "io/text_line_cache.h"

class Image {
  public:
    Image();

    // Stores the camera and output sizes; the two buffers lie back to back at mem, each
    // out_w * out_h * out_c bytes. The memory stays the caller's. Always returns 0.
    int8_t init(unsigned int img_w, unsigned int img_h, unsigned int img_c, unsigned int out_w,
                unsigned int out_h, unsigned int out_c, void* mem);

    unsigned char get_buf_id();
    // Writes the pixels of the buffer's frame that a doubled picture holds only as planes, and
    // returns the buffer's memory, every pixel of its frame now written.
    unsigned char* complete_img(unsigned char index);

    // Makes the other buffer current and copies a camera frame to its start.
    void camera_to_image(const unsigned char* src, int size);
    // YUYV to BGRA on the current buffer, in place.
    void convert_format();
    // Resizes (nearest neighbour) and letterboxes the current buffer to the output size. A picture
    // doubled into the output frame is kept as the JPEG codec's planes and its pixels are written
    // into the frame only where needed (see frame_to_encode and complete_img).
    void convert_size(int src_w, int dst_w, int src_h, int dst_h, bool pad);
    // Box from its centre and size, with its label, on the camera-size frame.
    void draw_rect(int x, int y, int w, int h, const char* label, unsigned int colour);
    void write_string_rgb_boundingbox(std::string text, unsigned int align, unsigned int x0,
                                      unsigned int y0, unsigned int x1, unsigned int y1,
                                      float scale, unsigned int colour);
    // One line of coloured text with a black outline on the output-size frame.
    void write_string_rgb(std::string text, unsigned int align, unsigned int x, unsigned int y,
                          float scale, unsigned int colour);

    // Areas of the current output frame outside which every pixel is opaque black, as far as this
    // object's own operations tell (the whole frame when they do not): after the letterboxing
    // scale, the picture and the text lines written since. The encoder need not read the rest.
    const std::vector<FrameArea>& content_areas() const;
    // The current frame as the JPEG encoder takes it, without writing the pixels that a doubled
    // picture holds only as planes. Valid until the next operation on this object.
    FrameToEncode frame_to_encode() const;

  private:
    bool double_into_frame(int dst_w, int dst_h);
    void settle();  // before pixels of the current buffer are written other than by text lines
    void paint_bars(const FrameArea& picture);
    FrameArea whole_frame() const;
    FrameArea rows_holding(size_t bytes) const;  // the output rows that the first bytes cover

    unsigned char* img_buffer[2];
    uint8_t buf_id;
    uint32_t img_h, img_w, img_c;
    uint32_t out_h, out_w, out_c;
    TextLineCache text_lines;  // the text lines of write_string_rgb, rendered once per text
    FrameRecord records[2];    // what is known of each buffer's pixels
    DoubledPicture doubled[2];  // each buffer's doubled picture while it lacks some of its pixels
};
