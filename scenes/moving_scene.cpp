/*
 * Renders a synthetic traffic picture for any frame number. The constructor draws the background
 * once and sets up two lanes; render copies that background, turns the frame number into a passage
 * number and a position per lane, and blits the vehicle there. prepare keeps one passage per lane
 * and rebuilds it when the number changes, so stepping through frames in order is cheap and
 * jumping about costs a new sprite.
 */
#include "scenes/moving_scene.h"

#include <algorithm>

#include "scenes/scene_parts.h"
#include "scenes/scene_size.h"
#include "scenes/seed.h"

namespace scenes {
MovingScene::MovingScene(uint64_t seed) : seed_(seed) {
    cv::RNG rng(mix_seed(seed, 0x6267));
    background_ = render_background(cv::Size(SCENE_WIDTH, SCENE_HEIGHT), rng);
    draw_distractors(background_, rng.uniform(2, 7), rng);
    apply_camera_effects(background_, 0.3f, rng);
    lanes_.push_back(Lane{10, 230, 150, 0, {}});
    // The offset moves the changes apart: the first lane changes at frame 150, this one at 110 and
    // 290.
    lanes_.push_back(Lane{250, 470, 180, 70, {}});
}

void MovingScene::prepare(size_t lane_index, uint64_t number) {
    Lane& lane = lanes_[lane_index];
    Passage& passage = lane.passage;
    // The initial number is UINT64_MAX, so passage 0 is not mistaken for one already built.
    if (passage.number == number) return;
    passage = Passage{};
    passage.number = number;
    // A fresh generator per passage makes the result independent of which frames were rendered
    // before.
    cv::RNG rng(mix_seed(seed_, lane_index, number));
    passage.empty = rng.uniform(0, 10) == 0;
    const int lane_height = lane.bottom - lane.top;
    for (int attempt = 0; attempt < 10 && !passage.empty; ++attempt) {
        SpriteOptions options{};
        options.plate_width = static_cast<float>(rng.uniform(70.0, 170.0));
        options.vehicle = rng.uniform(0, 10) < 7;
        options.perspective = static_cast<float>(rng.uniform(0.0, 0.6));
        Sprite sprite = make_plate_sprite(options, rng);
        // A sprite taller than the lane is dropped and drawn anew; after ten failures the passage
        // stays empty.
        if (sprite.picture.rows > lane_height) continue;
        // The sprite stays within its lane's rows; only the plate must stay inside the picture
        // horizontally, the vehicle around it may be cut by the edges.
        const float min_x = 2 - sprite.plate.x;
        const float max_x = SCENE_WIDTH - 2 - sprite.plate.br().x;
        const float max_y = static_cast<float>(lane.bottom - sprite.picture.rows);
        auto random_point = [&](float x_low, float x_high) {
            return cv::Point2f(
                static_cast<float>(rng.uniform(x_low, x_high)),
                static_cast<float>(rng.uniform(static_cast<float>(lane.top), max_y + 1e-3f)));
        };
        // Start and end lie in opposite outer thirds, so each vehicle crosses at least the middle
        // one: a plate 156 wide leaves 480 pixels, or 160 per third.
        const float third = (max_x - min_x) / 3;
        if (rng.uniform(0, 2)) {
            passage.from = random_point(min_x, min_x + third);
            passage.to = random_point(max_x - third, max_x);
        } else {
            passage.from = random_point(max_x - third, max_x);
            passage.to = random_point(min_x, min_x + third);
        }
        passage.sprite = std::move(sprite);
        return;
    }
    passage.empty = true;
}

void MovingScene::render(uint64_t frame, cv::Mat& picture, std::vector<cv::Rect2f>& plates,
                         std::vector<std::string>* texts) {
    background_.copyTo(picture);
    plates.clear();
    if (texts != nullptr) texts->clear();
    for (size_t i = 0; i < lanes_.size(); ++i) {
        const Lane& lane = lanes_[i];
        const uint64_t position = frame + lane.offset;
        prepare(i, position / lane.length);
        const Passage& passage = lane.passage;
        if (passage.empty) continue;
        // Dividing by length - 1 lets t reach exactly 1 on the passage's last frame.
        const float t =
            static_cast<float>(position % lane.length) / static_cast<float>(lane.length - 1);
        const cv::Point2f at = passage.from + (passage.to - passage.from) * t;
        // The same rounded position serves the sprite and the box, so the box fits the pixels
        // exactly.
        const cv::Point where(cvRound(at.x), cvRound(at.y));
        blit_sprite(picture, passage.sprite, where);
        plates.emplace_back(passage.sprite.plate.x + static_cast<float>(where.x),
                            passage.sprite.plate.y + static_cast<float>(where.y),
                            passage.sprite.plate.width, passage.sprite.plate.height);
        if (texts != nullptr) texts->push_back(passage.sprite.text);
    }
}

}  // namespace scenes
