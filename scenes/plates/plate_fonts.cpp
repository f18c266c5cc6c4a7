/*
 * Draws plate text in outline fonts, scaled to fit a rectangle, through FreeType renderers that
 * each thread loads on first use. draw_outline_text checks the font number, lets face_of turn it
 * into an index into FONT_FILES and gets the renderer from face; a null renderer becomes a false
 * result, on which the caller can draw the text another way. The variants flag is the only state
 * shared between threads, and it must be set before rendering because it decides which face a text
 * gets.
 */
#include "scenes/plates/plate_fonts.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <opencv2/freetype.hpp>
#include <opencv2/imgproc.hpp>

namespace scenes {
namespace {

// Installed by scripts/setup (fonts-liberation, fonts-dejavu-extra, fonts-urw-base35,
// fonts-dejavu-core). Font k's variants are entries k + PLATE_FONT_COUNT and k + 2 *
// PLATE_FONT_COUNT.
constexpr int VARIANTS = 3;
constexpr int FACE_COUNT = VARIANTS * PLATE_FONT_COUNT;
const char* const FONT_FILES[FACE_COUNT] = {
    "/usr/share/fonts/truetype/liberation/LiberationSansNarrow-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Bold.ttf",
    "/usr/share/fonts/opentype/urw-base35/NimbusSansNarrow-Bold.otf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/opentype/urw-base35/NimbusSans-Bold.otf",
    "/usr/share/fonts/truetype/liberation/LiberationMono-Bold.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSansNarrow-Regular.ttf",
    "/usr/share/fonts/opentype/urw-base35/URWGothic-Demi.otf",
    "/usr/share/fonts/opentype/urw-base35/NimbusSansNarrow-Regular.otf",
    "/usr/share/fonts/opentype/urw-base35/NimbusMonoPS-Bold.otf",
};

std::atomic<bool> font_variants{false};

// Which of font's variants draws `text` in `area`: a hash of both, so that no random draw is
// taken from the scene's.
int face_of(int font, const std::string& text, const cv::Rect& area) {
    if (!font_variants.load(std::memory_order_relaxed)) return font;
    uint32_t hash = 2166136261u;  // FNV-1a
    auto mix = [&hash](uint32_t byte) { hash = (hash ^ byte) * 16777619u; };
    // The cast keeps characters above 127 from being sign-extended, so the hash does not depend on
    // whether char is signed.
    for (const char c : text) mix(static_cast<unsigned char>(c));
    for (const int v : {area.x, area.y, area.width, area.height})
        for (int shift = 0; shift < 32; shift += 8)
            mix((static_cast<uint32_t>(v) >> shift) & 0xffu);
    // Font 1 with a remainder of 2 gives 1 + 4 * 2 = 9, URWGothic-Demi. The largest result is 3 +
    // 8 = 11, the last entry of FONT_FILES.
    return font + PLATE_FONT_COUNT * static_cast<int>(hash % VARIANTS);
}

// A FreeType face is not safe to share between threads: each thread loads its own, once.
cv::freetype::FreeType2* face(int font) {
    struct Face {
        cv::Ptr<cv::freetype::FreeType2> renderer;
        bool tried = false;
    };
    thread_local std::array<Face, FACE_COUNT> faces;
    Face& f = faces[static_cast<size_t>(font)];
    if (!f.tried) {
        // Set before loading, so that a font that fails is not tried again for each text; its
        // renderer stays null in this thread.
        f.tried = true;
        try {
            cv::Ptr<cv::freetype::FreeType2> renderer = cv::freetype::createFreeType2();
            renderer->loadFontData(FONT_FILES[font], 0);
            f.renderer = renderer;
        } catch (const cv::Exception&) {
            f.renderer.reset();
        }
    }
    return f.renderer.get();
}

}  // namespace

bool draw_outline_text(cv::Mat& picture, const std::string& text, const cv::Rect& area, int font,
                       const cv::Scalar& ink, bool emboss) {
    if (font < 0 || font >= PLATE_FONT_COUNT) return false;
    cv::freetype::FreeType2* renderer = face(face_of(font, text, area));
    // Tested before the empty text and the tiny area: false means that the font cannot be used,
    // while having nothing to draw counts as success.
    if (renderer == nullptr) return false;
    if (text.empty() || area.width < 2 || area.height < 2) return true;
    constexpr int PROBE = 100;
    int baseline = 0;
    const cv::Size unit = renderer->getTextSize(text, PROBE, -1, &baseline);
    if (unit.width <= 0 || unit.height <= 0) return true;
    // One measurement at PROBE gives the fit: text of 400 by 80 in an area of 200 by 60 has the
    // scale min(0.5, 0.75) = 0.5, so a height of 50. The minimum height of 4 can overfill a very
    // small area.
    const double scale = std::min(area.width / static_cast<double>(unit.width),
                                  area.height / static_cast<double>(unit.height));
    const int height = std::max(4, static_cast<int>(PROBE * scale));
    const cv::Size size = renderer->getTextSize(text, height, -1, &baseline);
    const cv::Point origin(area.x + (area.width - size.width) / 2,
                           area.y + (area.height + size.height) / 2);
    // Both offset copies go down before the ink, which then covers all but their rims.
    if (emboss) {
        const int offset = std::max(1, size.height / 18);
        renderer->putText(picture, text, origin + cv::Point(offset, offset), height,
                          cv::Scalar(40, 40, 40), -1, cv::LINE_AA, true);
        renderer->putText(picture, text, origin - cv::Point(offset, offset), height,
                          cv::Scalar(250, 250, 250), -1, cv::LINE_AA, true);
    }
    renderer->putText(picture, text, origin, height, ink, -1, cv::LINE_AA, true);
    return true;
}

void use_font_variants(bool on) { font_variants.store(on, std::memory_order_relaxed); }

}  // namespace scenes
