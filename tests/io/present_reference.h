// The straightforward presentation of one frame with OpenCV alone, kept as the yardstick for the
// picture object and its JPEG encoder: colour conversion with cvtColor, boxes and text with
// rectangle and putText, scaling with resize into a black 1920x1080 frame, BGRA to BGR with
// cvtColor, and imencode at quality 80. Each step is a call of its own so that a benchmark can
// time them.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

struct PresentedBox {
    int x, y, w, h;  // centre and size on the camera picture
    std::string label;
};

struct PresentedLine {
    std::string text;
    unsigned int align, x, y;
    float scale;
    unsigned int colour;
};

class ReferencePresenter {
  public:
    ReferencePresenter();

    void copy_camera_frame(const std::vector<uint8_t>& yuyv);
    void convert();         // YUYV to BGRA, OpenCV's conversion
    void convert_bt601();  // YUYV to BGRA with the picture object's integer formula
    void draw_boxes(const std::vector<PresentedBox>& boxes, unsigned int colour);
    void scale();  // 640x480 doubled into the middle of the black 1920x1080 frame
    void write_lines(const std::vector<PresentedLine>& lines);
    void to_bgr();
    void encode(std::vector<uint8_t>& jpeg);  // JPEG, quality 80

    const cv::Mat& frame() const { return frame_; }

  private:
    cv::Mat yuyv_, picture_, frame_, bgr_;
};
