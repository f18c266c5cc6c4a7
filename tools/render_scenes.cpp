// Renders labelled synthetic plate scenes for training and evaluation:
//   render_scenes --count N --seed S --out DIR [--first K] [--kind K | --backgrounds PHOTOS]
//                 [--font-variants] [--plate-marks]
// writes DIR/scene_NNNNNN.png (640x480) and DIR/scene_NNNNNN.txt with one "x y w h" line per
// plate (left, top, width, height in pixels of the picture; its text as a fifth field unless a
// cover hides part of it). Without --kind the training mix; a kind (eu, us, br, closeup, night,
// ir, negatives, vanity) renders a set of that kind only.
// --backgrounds takes a folder of labelled photos instead: each scene is one of them with its own
// plates and one to three rendered plates laid in, written as DIR/scene_NNNNNN.jpg.
// Scene K of a seed and kind (or photo folder) is always the same picture, so a set can be
// extended or rendered in parts. --font-variants draws the plates' outline fonts in more faces
// (the same plates, texts and boxes, other character shapes); --plate-marks adds, the same way,
// emblems, flags and stickers at the left end of one-line plates of the common formats, other
// country bands, and dots or colons between their character groups.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "scenes/photo_backgrounds.h"
#include "scenes/plates/plate_fonts.h"
#include "scenes/plates/plate_marks.h"
#include "scenes/training_scene.h"

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: render_scenes --count N --seed S --out DIR [--first K]\n"
                 "                     [--kind KIND | --backgrounds PHOTO_DIR] [--font-variants]\n"
                 "                     [--plate-marks]\n"
                 "kinds:");
    for (const auto kind : scenes::all_scene_kinds())
        std::fprintf(stderr, " %s", scenes::scene_kind_name(kind));
    std::fprintf(stderr, "\n");
}

// One line per plate, `x y w h`, with the plate's text as a fifth field when it is known and
// legible (a covered plate carries none).
bool write_labels(const std::string& path, const scenes::LabelledScene& scene) {
    FILE* labels = std::fopen(path.c_str(), "w");
    if (labels == nullptr) return false;
    for (size_t i = 0; i < scene.plates.size(); ++i) {
        const cv::Rect2f& p = scene.plates[i];
        const std::string text = i < scene.texts.size() ? scene.texts[i] : std::string();
        std::fprintf(labels, "%.1f %.1f %.1f %.1f%s%s\n", p.x, p.y, p.width, p.height,
                     text.empty() ? "" : " ", text.c_str());
    }
    return std::fclose(labels) == 0;
}

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

bool parse_number(const char* text, unsigned long long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return *text != '\0' && *text != '-' && *end == '\0' && errno == 0;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long long count = 0, seed = 0, first = 0;
    bool have_count = false, have_seed = false, have_kind = false;
    scenes::SceneKind kind = scenes::SceneKind::Mix;
    std::string out, backgrounds;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--font-variants") {
            scenes::use_font_variants(true);
            continue;
        }
        if (option == "--plate-marks") {
            scenes::use_plate_marks(true);
            continue;
        }
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const char* value = argv[++i];
        bool ok = true;
        if (option == "--count") {
            ok = have_count = parse_number(value, count);
        } else if (option == "--seed") {
            ok = have_seed = parse_number(value, seed);
        } else if (option == "--first") {
            ok = parse_number(value, first);
        } else if (option == "--kind") {
            ok = have_kind = scenes::parse_scene_kind(value, kind);
        } else if (option == "--backgrounds") {
            backgrounds = value;
            ok = !backgrounds.empty();
        } else if (option == "--out") {
            out = value;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "render_scenes: bad option %s %s\n", option.c_str(), value);
            usage();
            return 2;
        }
    }
    if (!have_count || !have_seed || out.empty() || (have_kind && !backgrounds.empty())) {
        usage();
        return 2;
    }
    std::vector<scenes::BackgroundPhoto> photos;
    std::string error;
    if (!backgrounds.empty() && !scenes::load_background_folder(backgrounds, photos, error)) {
        std::fprintf(stderr, "render_scenes: %s\n", error.c_str());
        return 1;
    }
    std::error_code ec;
    std::filesystem::create_directories(out, ec);
    if (ec) {
        std::fprintf(stderr, "render_scenes: cannot create %s: %s\n", out.c_str(),
                     ec.message().c_str());
        return 1;
    }
    for (unsigned long long k = first; k < first + count; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "scene_%06llu", k);
        const std::string base = (std::filesystem::path(out) / name).string();
        scenes::LabelledScene labelled;
        std::string picture_path;
        bool written = false;
        if (photos.empty()) {
            const scenes::LabelledScene scene =
                scenes::render_training_scene(scenes::mix_seed(seed, k), kind);
            picture_path = base + ".png";
            written = cv::imwrite(picture_path, scene.picture);
            labelled.plates = scene.plates;
            labelled.texts = scene.texts;
        } else {
            scenes::PhotoScene scene;
            if (!scenes::render_photo_scene(photos, seed, k, scene, error)) {
                std::fprintf(stderr, "render_scenes: %s\n", error.c_str());
                return 1;
            }
            picture_path = base + ".jpg";
            written = write_bytes(picture_path, scene.jpeg);
            labelled.plates = scene.scene.plates;
            labelled.texts = scene.scene.texts;
        }
        if (!written) {
            std::fprintf(stderr, "render_scenes: cannot write %s\n", picture_path.c_str());
            return 1;
        }
        if (!write_labels(base + ".txt", labelled)) {
            std::fprintf(stderr, "render_scenes: cannot write %s.txt\n", base.c_str());
            return 1;
        }
    }
    return 0;
}
