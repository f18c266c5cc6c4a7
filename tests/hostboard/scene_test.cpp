// The synthetic scenes: determinism for a seed, the variety the detector's training needs, boxes
// that lie inside the picture, and the camera's picture conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/core.hpp>

#include "hostboard/frame_source.h"
#include "hostboard/moving_scene.h"
#include "hostboard/training_scene.h"
#include "hostboard/yuyv.h"
#include "io/bt601.h"

namespace {

// Size and type are compared first because cv::norm needs two arrays of the same size and type; &&
// stops before it otherwise. A NORM_INF of 0 means that no channel of any pixel differs, so this
// is exact equality with no tolerance.
bool same_picture(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// The bounds are inclusive: a box with x + width == 640 ends exactly at the right edge and still
// passes. The 640 and 480 are the picture size that the scene tests expect.
bool inside_picture(const cv::Rect2f& box) {
    return box.x >= 0 && box.y >= 0 && box.x + box.width <= 640 && box.y + box.height <= 480;
}

TEST(TrainingScene, SameSeedSameSceneOtherSeedOtherScene) {
    const auto a = hostboard::render_training_scene(42);
    const auto b = hostboard::render_training_scene(42);
    const auto c = hostboard::render_training_scene(43);
    EXPECT_EQ(a.picture.size(), cv::Size(640, 480));
    EXPECT_EQ(a.picture.type(), CV_8UC3);
    EXPECT_TRUE(same_picture(a.picture, b.picture));
    EXPECT_EQ(a.plates, b.plates);
    EXPECT_FALSE(same_picture(a.picture, c.picture));
}

TEST(TrainingScene, ScenesVaryAsTrainingNeeds) {
    // Everything here is gathered over all 60 seeds and judged after the loop, since a single
    // scene need not show any variety. The extremes start at 1e9 or 0 so that the first box
    // replaces them.
    int empty = 0, several = 0;
    float narrowest = 1e9f, widest = 0, flattest = 0, squarest = 1e9f;
    for (uint64_t seed = 0; seed < 60; ++seed) {
        const auto scene = hostboard::render_training_scene(seed);
        empty += scene.plates.empty();
        several += scene.plates.size() > 1;
        for (size_t i = 0; i < scene.plates.size(); ++i) {
            const cv::Rect2f& box = scene.plates[i];
            EXPECT_TRUE(inside_picture(box)) << seed;
            // With j < i each pair is compared once. The intersection of two disjoint cv::Rect_
            // values is an empty rectangle, so boxes that merely touch also have area 0.
            for (size_t j = 0; j < i; ++j) EXPECT_EQ((box & scene.plates[j]).area(), 0) << seed;
            narrowest = std::min(narrowest, box.width);
            widest = std::max(widest, box.width);
            flattest = std::max(flattest, box.width / box.height);
            squarest = std::min(squarest, box.width / box.height);
        }
    }
    EXPECT_GT(empty, 0);
    EXPECT_GT(several, 5);
    EXPECT_LT(narrowest, 60);
    EXPECT_GT(widest, 200);
    EXPECT_GT(flattest, 3.5);
    EXPECT_LT(squarest, 2.0);
}

TEST(MovingScene, FramesDependOnlyOnSeedAndFrameNumber) {
    hostboard::MovingScene first(5), second(5), other(6);
    cv::Mat a, b, c;
    std::vector<cv::Rect2f> plates_a, plates_b, plates_c;
    second.render(900, b, plates_b);  // a different history must not matter
    first.render(10, a, plates_a);
    second.render(10, b, plates_b);
    other.render(10, c, plates_c);
    EXPECT_TRUE(same_picture(a, b));
    EXPECT_EQ(plates_a, plates_b);
    EXPECT_FALSE(same_picture(a, c));
}

TEST(MovingScene, PlatesMoveAndStayInsideThePicture) {
    hostboard::MovingScene scene(3);
    cv::Mat picture;
    std::vector<cv::Rect2f> previous, plates;
    int moved = 0, with_plates = 0;
    // Every third frame up to 600 gives 200 samples; the limits below therefore ask for plates in
    // more than 150 of 200 and for motion in more than 100.
    for (uint64_t frame = 0; frame < 600; frame += 3) {
        scene.render(frame, picture, plates);
        with_plates += !plates.empty();
        for (const auto& box : plates) EXPECT_TRUE(inside_picture(box)) << frame;
        // Motion counts only while the number of plates stays the same, so a plate that appears or
        // leaves is not taken for movement. Two empty lists are equal and add nothing.
        moved += plates.size() == previous.size() && plates != previous;
        previous = plates;
    }
    EXPECT_GT(with_plates, 150);
    EXPECT_GT(moved, 100);
}

TEST(CameraPictures, YuyvInvertsTheConsumersConversion) {
    // The colours are in B, G, R order, so {0, 0, 255} is red.
    const cv::Vec3b colours[] = {{0, 0, 0},   {255, 255, 255}, {128, 128, 128}, {0, 0, 255},
                                 {0, 255, 0}, {255, 0, 0},     {30, 200, 240}};
    for (const auto& colour : colours) {
        // One flat colour fills the picture, so chroma shared between neighbouring pixels costs
        // nothing and the tolerance of 3 covers rounding alone.
        cv::Mat picture(2, 4, CV_8UC3, cv::Scalar(colour[0], colour[1], colour[2]));
        // 2 rows of 4 pixels at 2 bytes each make 16 bytes.
        uint8_t yuyv[16];
        hostboard::bgr_to_yuyv(picture, yuyv);
        uint8_t r, g, b;
        bt601_to_rgb(yuyv[0], yuyv[1], yuyv[3], r, g, b);
        EXPECT_NEAR(b, colour[0], 3);
        EXPECT_NEAR(g, colour[1], 3);
        EXPECT_NEAR(r, colour[2], 3);
        EXPECT_GE(yuyv[0], 16);
        EXPECT_LE(yuyv[0], 235);
    }
}

TEST(CameraPictures, AnyPictureIsFittedTo640x480Bgr) {
    const cv::Mat inputs[] = {cv::Mat(50, 100, CV_8UC1, cv::Scalar(7)),
                              cv::Mat(960, 1280, CV_8UC4, cv::Scalar(1, 2, 3, 4)),
                              cv::Mat(480, 640, CV_16UC3, cv::Scalar(256 * 9, 0, 0)),
                              cv::Mat(1080, 1920, CV_8UC3)};
    for (const auto& input : inputs) {
        cv::Mat picture;
        hostboard::fit_to_camera(input, picture);
        EXPECT_EQ(picture.size(), cv::Size(640, 480));
        EXPECT_EQ(picture.type(), CV_8UC3);
    }
    // The third input already measures 640x480, so its pixel shows the depth conversion alone: 256
    // * 9 = 2304 must become 9, whereas a saturating cast to 8 bits would give 255.
    cv::Mat picture;
    hostboard::fit_to_camera(inputs[2], picture);
    EXPECT_EQ(picture.at<cv::Vec3b>(0, 0)[0], 9);
}

}  // namespace
