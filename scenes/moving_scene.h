// The synthetic camera's moving scene: vehicles with plates drive through two lanes over a fixed
// background. Every frame is a function of the seed and the frame number only, so a frame can
// be rendered again at any time and its plate boxes are known exactly.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "scenes/plates/plate_sprite.h"

namespace scenes {

class MovingScene {
  public:
    explicit MovingScene(uint64_t seed);
    // Renders frame `frame` (640x480 BGR) and the boxes (left, top, width, height) of its plates,
    // and, when asked, each plate's registration in the same order.
    void render(uint64_t frame, cv::Mat& picture, std::vector<cv::Rect2f>& plates,
                std::vector<std::string>* texts = nullptr);

  private:
    // One vehicle's passage through a lane.
    struct Passage {
        uint64_t number = UINT64_MAX;
        bool empty = true;  // some passages show no vehicle
        Sprite sprite;
        cv::Point2f from, to;  // top-left corner of the sprite at the start and at the end
    };
    struct Lane {
        int top, bottom;  // rows the sprites stay within
        uint64_t length;  // frames per passage
        uint64_t offset;  // so that the lanes do not change together
        Passage passage;
    };
    void prepare(size_t lane, uint64_t number);

    uint64_t seed_;
    cv::Mat background_;
    std::vector<Lane> lanes_;
};

}  // namespace scenes
