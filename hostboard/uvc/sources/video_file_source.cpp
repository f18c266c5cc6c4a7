// A video file as a camera source: one file frame per camera frame, from the start again at its
// end.
#include <opencv2/videoio.hpp>

#include "hostboard/uvc/sources/frame_source.h"

namespace hostboard {
namespace {

class VideoFileSource : public FrameSource {
  public:
    VideoFileSource(const std::string& path, cv::VideoCapture&& capture)
        : path_(path), capture_(std::move(capture)) {}

    void render(uint64_t, cv::Mat& picture, std::vector<cv::Rect2f>& plates,
                std::vector<std::string>& texts) override {
        texts.clear();
        plates.clear();
        cv::Mat decoded;
        if (!capture_.read(decoded) || decoded.empty()) {
            capture_.open(path_);  // the end: play it again
            capture_.read(decoded);
        }
        if (decoded.empty()) {
            // A file that stopped decoding shows black rather than ending the stream.
            picture = cv::Mat::zeros(SOURCE_HEIGHT, SOURCE_WIDTH, CV_8UC3);
            return;
        }
        scenes::fit_picture(decoded, picture);
    }

  private:
    std::string path_;
    cv::VideoCapture capture_;
};

}  // namespace

std::unique_ptr<FrameSource> make_video_file_source(const std::string& path, std::string& error) {
    cv::VideoCapture capture;
    cv::Mat first;
    if (!capture.open(path) || !capture.read(first) || first.empty()) {
        error = "cannot read the video file \"" + path + "\"";
        return nullptr;
    }
    capture.open(path);  // back to the first frame
    return std::make_unique<VideoFileSource>(path, std::move(capture));
}

}  // namespace hostboard
