/*
 * Makes training scenes by laying rendered plates into labelled photos. load_background_folder
 * pairs pictures with the labels that read_plate_labels parses; render_photo_scene then picks a
 * photo, derives a seed from its name and hands both to paste_plates_on_photo, which fits,
 * measures, pastes, compresses and labels. No state is kept between calls: the generators are
 * seeded from the arguments, so scenes can be rendered singly and in any order. Plates and texts
 * are parallel lists throughout, so entry i of one must describe entry i of the other.
 */
#include "scenes/photo_backgrounds.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <opencv2/imgcodecs.hpp>
#include <sstream>

#include "scenes/photo_blend.h"
#include "scenes/plates/plate_sprite.h"
#include "scenes/plates/training_plate.h"
#include "scenes/scene_size.h"

namespace scenes {
namespace {

constexpr int WIDTH = SCENE_WIDTH;
constexpr int HEIGHT = SCENE_HEIGHT;

bool is_picture_name(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    // Lower-casing lets "A.JPG" match; the unsigned char parameter is needed because tolower is
    // undefined for negative values.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".bmp";
}

// Accepts the text only if the whole of it is one finite number: "12px" fails because strtod stops
// at the p, and "nan" or "inf" fail although strtod reads them.
bool parse_float(const std::string& text, float& value) {
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || errno != 0 || !std::isfinite(parsed)) return false;
    value = static_cast<float>(parsed);
    // A double such as 1e300 is finite but too large for a float, so the result is checked again.
    return std::isfinite(value);
}

// A registration on a label line: letters A-Z and digits only.
bool is_registration(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// Clipped to the picture, as the training tools clip: kept, with its text, when at least half of
// the box and two pixels each way remain.
void clip_plates(const std::vector<cv::Rect2f>& boxes, const std::vector<std::string>& texts,
                 LabelledScene& scene) {
    for (size_t i = 0; i < boxes.size(); ++i) {
        const cv::Rect2f& box = boxes[i];
        const float x1 = std::clamp(box.x, 0.0f, float(WIDTH));
        const float y1 = std::clamp(box.y, 0.0f, float(HEIGHT));
        const float x2 = std::clamp(box.x + box.width, 0.0f, float(WIDTH));
        const float y2 = std::clamp(box.y + box.height, 0.0f, float(HEIGHT));
        // A 100x20 box at x = -50 keeps 1000 of its 2000 square pixels and stays; at x = -60 it
        // keeps 800 and is dropped together with its text.
        if ((x2 - x1) * (y2 - y1) >= 0.5f * box.area() && x2 - x1 >= 2 && y2 - y1 >= 2) {
            scene.plates.emplace_back(x1, y1, x2 - x1, y2 - y1);
            // The text is pushed with its box to keep the lists parallel; a list of texts shorter
            // than the boxes yields empty texts for the rest.
            scene.texts.push_back(i < texts.size() ? texts[i] : std::string());
        }
    }
}

// One to three plates of the training looks, 40 to 300 pixels wide, some on a vehicle, each
// kept clear of the photo's own plates (`keep_clear`, already grown by a margin) and of each
// other. Adds the pasted plates to `scene`.
void paste_plates(cv::Mat& picture, const std::vector<cv::Rect2f>& keep_clear,
                  const PhotoLook& look, cv::RNG& rng, LabelledScene& scene) {
    std::vector<cv::Rect2f> boxes, sprite_areas;
    const int wanted = rng.uniform(1, 4);
    for (int i = 0; i < wanted; ++i) {
        // A choice that cannot be placed is replaced by a new one, at most 30 times. After that
        // the plate is given up, so a crowded photo may get fewer plates than wanted, or none.
        for (int attempt = 0; attempt < 30; ++attempt) {
            const float width = random_plate_width(rng);
            PlateChoice choice = choose_plate(SceneKind::Mix, rng);
            // A tow bar or rack reaches beyond the sprite, where it would be cut off.
            choice.covered = false;
            PlacedSprite placed;
            // A vehicle is asked for in a third of the attempts, and only for plates under 200
            // pixels wide.
            if (!place_plate_sprite(choice, width, rng.uniform(0, 3) == 0 && width < 200, rng,
                                    placed))
                continue;
            const Sprite& sprite = placed.sprite;
            const cv::Point where = placed.where;
            const cv::Rect2f box = placed.plate, area = placed.area;
            // Three separate conflicts: the whole sprite over the photo's plates, the whole sprite
            // over a plate pasted earlier, and the new plate, with 4 pixels around it, on an
            // earlier sprite. Two sprites may still overlap where neither hides a plate.
            if (overlaps(area, keep_clear) || overlaps(area, boxes) ||
                overlaps(grown(box, 4), sprite_areas))
                continue;
            paste_matched(picture, sprite, where, look, rng);
            boxes.push_back(box);
            // Texts go straight to the scene and boxes only after the loop, but both in pasting
            // order, so they still match.
            scene.texts.push_back(sprite.text);
            sprite_areas.push_back(area);
            break;
        }
    }
    scene.plates.insert(scene.plates.end(), boxes.begin(), boxes.end());
}

}  // namespace

bool read_plate_labels(const std::string& path, std::vector<cv::Rect2f>& plates,
                       std::vector<std::string>& texts, std::string& error) {
    plates.clear();
    texts.clear();
    std::ifstream file(path);
    if (!file) {
        error = "cannot read the label file " + path;
        return false;
    }
    std::string line;
    // The number advances on blank lines too, so an error names the line as an editor shows it.
    for (int number = 1; std::getline(file, line); ++number) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        if (words.empty()) continue;
        float v[4];
        bool ok = words.size() == 4 || (words.size() == 5 && is_registration(words[4]));
        // Parsing stops at the first bad word, leaving the rest of v unset; the check below must
        // therefore test ok before it reads v. On an error the lists keep the lines read so far.
        for (size_t i = 0; ok && i < 4; ++i) ok = parse_float(words[i], v[i]);
        if (!ok || v[2] <= 0 || v[3] <= 0) {
            error = path + ":" + std::to_string(number) +
                    ": expected `x y w h` with positive size, optionally followed by the plate's "
                    "text (letters A-Z and digits only)";
            return false;
        }
        plates.emplace_back(v[0], v[1], v[2], v[3]);
        texts.push_back(words.size() == 5 ? words[4] : std::string());
    }
    // getline ends the loop both at the end of the file and on a read error; only the latter sets
    // bad().
    if (file.bad()) {
        error = "cannot read the label file " + path;
        return false;
    }
    return true;
}

bool load_background_folder(const std::string& folder, std::vector<BackgroundPhoto>& photos,
                            std::string& error) {
    namespace fs = std::filesystem;
    photos.clear();
    std::error_code ec;
    std::vector<fs::path> pictures;
    // The error_code overloads report a folder that cannot be opened or read on through ec instead
    // of throwing; the loop then ends and the check after it returns the message.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_picture_name(it->path()) && it->is_regular_file(ec)) pictures.push_back(it->path());
    }
    if (ec) {
        error = "cannot read the folder " + folder + ": " + ec.message();
        return false;
    }
    if (pictures.empty()) {
        error = "no pictures in " + folder;
        return false;
    }
    // Directory order is unspecified, and photo_for_scene returns positions in this list, so
    // without sorting one seed could give different scenes on different machines.
    std::sort(pictures.begin(), pictures.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    for (const auto& picture : pictures) {
        fs::path labels = picture;
        // The extension is replaced, not appended: a.jpg needs a.txt, and an a.png beside it would
        // share that file.
        labels.replace_extension(".txt");
        if (!fs::is_regular_file(labels, ec)) {
            error = "no label file for " + picture.string() + " (expected " + labels.string() + ")";
            return false;
        }
        BackgroundPhoto photo{picture.string(), {}, {}};
        if (!read_plate_labels(labels.string(), photo.plates, photo.texts, error)) return false;
        photos.push_back(std::move(photo));
    }
    return true;
}

size_t photo_for_scene(size_t count, uint64_t seed, uint64_t index) {
    // Guards the division and the remainder by count below.
    if (count == 0) return 0;
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), size_t{0});
    // The generator depends on the round, not on the scene, so the scenes of one round rebuild the
    // same order. With 5 photos, scene 12 belongs to round 2 and takes position 2 of its order.
    cv::RNG rng(mix_seed(seed, index / count, 0x6f72646572));
    // A Fisher-Yates shuffle: position i swaps with one from 0 to i, which keeps the order a
    // permutation and so uses no photo twice in a round.
    for (size_t i = count - 1; i > 0; --i)
        std::swap(order[i], order[static_cast<size_t>(rng.uniform(0, static_cast<int>(i) + 1))]);
    return order[index % count];
}

PhotoScene paste_plates_on_photo(const cv::Mat& photo, const std::vector<cv::Rect2f>& plates,
                                 uint64_t seed, const std::vector<std::string>& texts) {
    cv::RNG rng(mix_seed(seed, 0x70686f746f));
    PhotoScene result;
    cv::Mat picture;
    if (photo.empty()) {
        picture = cv::Mat::zeros(HEIGHT, WIDTH, CV_8UC3);
    } else {
        fit_picture(photo, picture);
    }
    // Labels follow the picture's stretch, each axis by its own factor: a 1280x720 photo fitted to
    // 640x480 gives 0.5 and 0.667. The floor of 1 avoids dividing by zero for an empty photo.
    const float sx = static_cast<float>(WIDTH) / static_cast<float>(std::max(1, photo.cols));
    const float sy = static_cast<float>(HEIGHT) / static_cast<float>(std::max(1, photo.rows));
    std::vector<cv::Rect2f> own, keep_clear;
    for (const auto& p : plates) {
        const cv::Rect2f scaled(p.x * sx, p.y * sy, p.width * sx, p.height * sy);
        own.push_back(scaled);
        // Even a plate mostly outside the picture stays uncovered.
        keep_clear.push_back(grown(scaled, 6 + 0.15f * std::max(scaled.width, scaled.height)));
    }
    // Measured after fitting, since scaling changes sharpness and noise, and before pasting, so
    // that rendered plates do not affect the look they are matched to.
    const PhotoLook look = measure_photo(picture);
    LabelledScene pasted;
    paste_plates(picture, keep_clear, look, rng, pasted);

    result.quality = rng.uniform(40, 91);
    cv::imencode(".jpg", picture, result.jpeg, {cv::IMWRITE_JPEG_QUALITY, result.quality});
    // Decoding the compressed bytes puts the JPEG artefacts into the returned pixels.
    result.scene.picture = cv::imdecode(result.jpeg, cv::IMREAD_COLOR);
    // The photo's own plates come first and the pasted ones after them, in plates and in texts
    // alike.
    clip_plates(own, texts, result.scene);
    result.scene.plates.insert(result.scene.plates.end(), pasted.plates.begin(),
                               pasted.plates.end());
    result.scene.texts.insert(result.scene.texts.end(), pasted.texts.begin(), pasted.texts.end());
    return result;
}

bool render_photo_scene(const std::vector<BackgroundPhoto>& photos, uint64_t seed, uint64_t index,
                        PhotoScene& scene, std::string& error) {
    if (photos.empty()) {
        error = "no background photos";
        return false;
    }
    const BackgroundPhoto& photo = photos[photo_for_scene(photos.size(), seed, index)];
    const cv::Mat picture = cv::imread(photo.path, cv::IMREAD_COLOR);
    if (picture.empty()) {
        error = "cannot read the picture " + photo.path;
        return false;
    }
    // The photo's name takes part, so that two folders rendered with one seed get other plates.
    uint64_t name_hash = 0xcbf29ce484222325ULL;
    // Only the file name is hashed, not its directory, so moving the folder leaves the scenes
    // unchanged while renaming a photo changes its plates.
    for (const unsigned char c : std::filesystem::path(photo.path).filename().string())
        name_hash = (name_hash ^ c) * 0x100000001b3ULL;
    scene = paste_plates_on_photo(picture, photo.plates, mix_seed(seed, index, name_hash),
                                  photo.texts);
    return true;
}

}  // namespace scenes
