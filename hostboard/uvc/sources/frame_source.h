// Where a simulated camera's pictures come from: the synthetic scene, a video file or a folder of
// pictures. Every source gives 640x480 BGR pictures, one per camera frame.
#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "scenes/scene_size.h"

namespace hostboard {

constexpr int SOURCE_WIDTH = scenes::SCENE_WIDTH;
constexpr int SOURCE_HEIGHT = scenes::SCENE_HEIGHT;

class FrameSource {
  public:
    virtual ~FrameSource() = default;
    // Renders camera frame `frame` (counted from the start of streaming) into `picture`; fills
    // `plates` with the plate boxes (left, top, width, height) and `texts` with their
    // registrations, in the same order, when the source knows them.
    virtual void render(uint64_t frame, cv::Mat& picture, std::vector<cv::Rect2f>& plates,
                        std::vector<std::string>& texts) = 0;
    // Whether render() reports the plates.
    virtual bool knows_plates() const { return false; }
};

// "synthetic", "file=PATH" or "dir=PATH". On failure returns nullptr and says why in `error`.
std::unique_ptr<FrameSource> make_frame_source(const std::string& source, uint64_t seed,
                                               std::string& error);

std::unique_ptr<FrameSource> make_synthetic_source(uint64_t seed);
std::unique_ptr<FrameSource> make_video_file_source(const std::string& path, std::string& error);
// Shows each picture of the folder (sorted by name) for one second, then the next, in a loop.
std::unique_ptr<FrameSource> make_picture_folder_source(const std::string& path,
                                                        std::string& error);

}  // namespace hostboard
