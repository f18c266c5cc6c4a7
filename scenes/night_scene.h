// Night and infrared pictures: a dark scene where only lamps, lit signs and the plates in the
// vehicles' lights are bright, with glare and blooming; and the monochrome picture of a camera
// with an infrared lamp.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

namespace scenes {

// Darkens the scene, less around the `lit` boxes (plates lit by lamps or headlights).
void darken_for_night(cv::Mat& scene, const std::vector<cv::Rect2f>& lit, cv::RNG& rng);

// A lamp at `centre`: a burnt-out core, a halo and a horizontal streak.
void draw_lamp_glare(cv::Mat& scene, cv::Point2f centre, float radius, const cv::Scalar& colour);

// Pairs of headlights and tail lights, street lamps: `count` light sources anywhere.
void draw_night_lights(cv::Mat& scene, int count, cv::RNG& rng);

// Light spilling from the brightest parts into their surroundings.
void add_bloom(cv::Mat& scene, cv::RNG& rng);

// The grey picture of an infrared camera: channels mixed into one, the retro-reflecting plates
// brighter, at night a lamp's falloff from the centre; kept as three equal channels.
void to_infrared(cv::Mat& scene, const std::vector<cv::Rect2f>& plates, bool night, cv::RNG& rng);

}  // namespace scenes
