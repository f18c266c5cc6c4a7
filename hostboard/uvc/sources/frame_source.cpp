#include "hostboard/uvc/sources/frame_source.h"

#include <opencv2/imgproc.hpp>

namespace hostboard {

std::unique_ptr<FrameSource> make_frame_source(const std::string& source, uint64_t seed,
                                               std::string& error) {
    if (source == "synthetic") return make_synthetic_source(seed);
    if (source.rfind("file=", 0) == 0) return make_video_file_source(source.substr(5), error);
    if (source.rfind("dir=", 0) == 0) return make_picture_folder_source(source.substr(4), error);
    error = "unknown frame source \"" + source + "\" (synthetic, file=PATH or dir=PATH)";
    return nullptr;
}

void fit_to_camera(const cv::Mat& input, cv::Mat& picture) {
    cv::Mat colour;
    if (input.channels() == 1) {
        cv::cvtColor(input, colour, cv::COLOR_GRAY2BGR);
    } else if (input.channels() == 4) {
        cv::cvtColor(input, colour, cv::COLOR_BGRA2BGR);
    } else {
        colour = input;
    }
    if (colour.depth() != CV_8U) {
        // 16-bit pictures: keep the high byte.
        colour.convertTo(colour, CV_8U, colour.depth() == CV_16U ? 1.0 / 256 : 1.0);
    }
    if (colour.cols == SOURCE_WIDTH && colour.rows == SOURCE_HEIGHT) {
        colour.copyTo(picture);
        return;
    }
    const bool shrinking = colour.cols > SOURCE_WIDTH || colour.rows > SOURCE_HEIGHT;
    cv::resize(colour, picture, cv::Size(SOURCE_WIDTH, SOURCE_HEIGHT), 0, 0,
               shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
}

}  // namespace hostboard
