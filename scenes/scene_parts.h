// The pieces of a synthetic camera scene: varied backgrounds, distractors that look a little
// like plates but are not (free text, signs, blank rectangles) and the camera's imperfections.
#pragma once

#include <opencv2/core.hpp>

namespace scenes {

// A street, a wall, a car park or an abstract texture.
cv::Mat render_background(cv::Size size, cv::RNG& rng);

// Draws `count` distractors anywhere in the scene.
void draw_distractors(cv::Mat& scene, int count, cv::RNG& rng);

// Uneven lighting, colour cast, blur, noise and compression, each at a random strength up to
// `strength` (0 none, 1 strong).
void apply_camera_effects(cv::Mat& scene, float strength, cv::RNG& rng);

}  // namespace scenes
