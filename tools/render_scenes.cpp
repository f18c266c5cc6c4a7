// Renders labelled synthetic plate scenes for training and evaluation:
//   render_scenes --count N --seed S --out DIR [--first K] [--kind K]
// writes DIR/scene_NNNNNN.png (640x480) and DIR/scene_NNNNNN.txt with one "x y w h" line per
// plate (left, top, width, height in pixels of the picture). Without --kind the training mix;
// a kind (eu, us, br, closeup, night, ir, negatives) renders a validation set of that kind only.
// Scene K of a seed and kind is always the same picture, so a set can be extended or rendered in
// parts.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "hostboard/training_scene.h"

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: render_scenes --count N --seed S --out DIR [--first K] [--kind KIND]\n"
                 "kinds:");
    for (const auto kind : hostboard::all_scene_kinds())
        std::fprintf(stderr, " %s", hostboard::scene_kind_name(kind));
    std::fprintf(stderr, "\n");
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
    bool have_count = false, have_seed = false;
    hostboard::SceneKind kind = hostboard::SceneKind::Mix;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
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
            ok = hostboard::parse_scene_kind(value, kind);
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
    if (!have_count || !have_seed || out.empty()) {
        usage();
        return 2;
    }
    std::error_code ec;
    std::filesystem::create_directories(out, ec);
    if (ec) {
        std::fprintf(stderr, "render_scenes: cannot create %s: %s\n", out.c_str(),
                     ec.message().c_str());
        return 1;
    }
    for (unsigned long long k = first; k < first + count; ++k) {
        const hostboard::LabelledScene scene =
            hostboard::render_training_scene(hostboard::mix_seed(seed, k), kind);
        char name[32];
        std::snprintf(name, sizeof name, "scene_%06llu", k);
        const std::string base = (std::filesystem::path(out) / name).string();
        if (!cv::imwrite(base + ".png", scene.picture)) {
            std::fprintf(stderr, "render_scenes: cannot write %s.png\n", base.c_str());
            return 1;
        }
        FILE* labels = std::fopen((base + ".txt").c_str(), "w");
        if (labels == nullptr) {
            std::fprintf(stderr, "render_scenes: cannot write %s.txt\n", base.c_str());
            return 1;
        }
        for (const cv::Rect2f& p : scene.plates)
            std::fprintf(labels, "%.1f %.1f %.1f %.1f\n", p.x, p.y, p.width, p.height);
        if (std::fclose(labels) != 0) {
            std::fprintf(stderr, "render_scenes: cannot write %s.txt\n", base.c_str());
            return 1;
        }
    }
    return 0;
}
