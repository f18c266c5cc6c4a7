// Training scenes on real photos: a labelled photo scaled to the camera's 640x480 (both axes
// stretched, as training and evaluation fit pictures by default), its own plates kept as labels,
// and one to three rendered plates laid in where they cover none of them, matched to the photo's
// sharpness, noise, light and colour, the whole scene then JPEG-compressed.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "scenes/training_scene.h"

namespace scenes {

struct BackgroundPhoto {
    std::string path;
    std::vector<cv::Rect2f> plates;  // left, top, width, height in the photo's own pixels
    std::vector<std::string> texts;  // each plate's registration; empty when not labelled
};

// One plate per line, `x y w h` with positive width and height, optionally followed by the
// plate's text (letters A-Z and digits only; "" in `texts` without it); blank lines are skipped,
// an empty file is a photo without plates. False with `error` naming the file (and line)
// otherwise.
bool read_plate_labels(const std::string& path, std::vector<cv::Rect2f>& plates,
                       std::vector<std::string>& texts, std::string& error);

// The folder's pictures (.jpg, .jpeg, .png, .bmp), sorted by name, with their label files
// (same name, .txt) read. A picture without a label file, an unreadable label file or a folder
// without pictures is an error.
bool load_background_folder(const std::string& folder, std::vector<BackgroundPhoto>& photos,
                            std::string& error);

// Which of `count` photos scene `index` of a seed uses: each round of `count` scenes uses every
// photo once, in an order drawn from the seed and the round.
size_t photo_for_scene(size_t count, uint64_t seed, uint64_t index);

struct PhotoScene {
    LabelledScene scene;        // the picture as decoded from `jpeg`; own and pasted plates
    std::vector<uint8_t> jpeg;  // the scene as encoded
    int quality = 0;            // its JPEG quality
};

// The scene made from one photo (BGR, any size) and its plates in the photo's pixels, with their
// texts when known; the same photo, plates and seed give the same scene.
PhotoScene paste_plates_on_photo(const cv::Mat& photo, const std::vector<cv::Rect2f>& plates,
                                 uint64_t seed, const std::vector<std::string>& texts = {});

// Scene `index` of a seed: the photo photo_for_scene chooses, read from its file. False with
// `error` naming the file when the photo cannot be read.
bool render_photo_scene(const std::vector<BackgroundPhoto>& photos, uint64_t seed,
                        uint64_t index, PhotoScene& scene, std::string& error);

}  // namespace scenes
