// The synthetic scene as a camera source.
#include "hostboard/uvc/sources/frame_source.h"
#include "scenes/moving_scene.h"

namespace hostboard {
namespace {

// Keeps one MovingScene for the life of the source, so the seed is fixed at construction and
// render() only passes on the frame number.
class SyntheticSource : public FrameSource {
  public:
    explicit SyntheticSource(uint64_t seed) : scene_(seed) {}
    void render(uint64_t frame, cv::Mat& picture, std::vector<cv::Rect2f>& plates,
                std::vector<std::string>& texts) override {
        scene_.render(frame, picture, plates, &texts);
    }
    // The scene fills in the plates itself; this answer lets UvcHandle::stream_on() open the truth
    // file.
    bool knows_plates() const override { return true; }

  private:
    scenes::MovingScene scene_;
};

}  // namespace

std::unique_ptr<FrameSource> make_synthetic_source(uint64_t seed) {
    return std::make_unique<SyntheticSource>(seed);
}

}  // namespace hostboard
