// Scenes on real photos: a small folder of generated "photos" with known plates, the labels of
// each scene (own plates scaled and clipped, pasted plates clear of them), repeatability, the
// errors for bad folders, and the measurements that match the pasted plates to a photo.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <string>
#include <unistd.h>

#include "scenes/photo_backgrounds.h"
#include "scenes/photo_blend.h"
#include "scenes/scene_size.h"

namespace {

namespace fs = std::filesystem;

// A street-like picture: a sky-to-road gradient, a few dark shapes, and a light plate with
// lettering at each of `plates`.
cv::Mat make_photo(cv::Size size, const std::vector<cv::Rect2f>& plates, uint64_t seed) {
    // The generator starts from the caller's seed, so the same size, plates and seed give the same
    // photo again. The shapes come out of it before the plates are drawn; changing the number or
    // order of draws changes each photo made here.
    cv::RNG rng(seed);
    cv::Mat photo(size, CV_8UC3);
    // The first channel, blue, falls from 200 at the top towards 80 at the bottom: in a picture
    // 480 high, row 240 gets 200 - 60 = 140.
    for (int y = 0; y < size.height; ++y)
        photo.row(y).setTo(cv::Scalar(200 - 120.0 * y / size.height, 170, 140));
    // A shape may start near the right or bottom edge and reach past it; OpenCV clips the drawing
    // to the picture.
    for (int i = 0; i < 6; ++i) {
        const cv::Point at(rng.uniform(0, size.width), rng.uniform(0, size.height));
        cv::rectangle(photo, cv::Rect(at, cv::Size(rng.uniform(20, 120), rng.uniform(20, 80))),
                      cv::Scalar::all(rng.uniform(20, 90)), cv::FILLED);
    }
    // Plates are drawn after the shapes, so no dark rectangle can hide a plate that the labels
    // promise.
    for (const auto& p : plates) {
        cv::rectangle(photo, cv::Rect(p), cv::Scalar(235, 235, 235), cv::FILLED);
        // The lettering scales with the plate: one 40 high at y 200 has its baseline at 240 - 10 =
        // 230 and a font scale of 40 / 32 = 1.25.
        cv::putText(photo, "AB 123", cv::Point(cvRound(p.x + 3), cvRound(p.br().y - p.height / 4)),
                    cv::FONT_HERSHEY_SIMPLEX, p.height / 32.0, cv::Scalar(20, 20, 20), 2);
    }
    return photo;
}

// Replaces the file's contents. The stream is a temporary that closes at the end of the statement,
// so the text is written before the next call reads it.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Gives each test its own folder with three pictures, their label files and one unrelated file.
// The process id and the test's name are part of the folder's name, so tests run in parallel do
// not touch each other's files.
class PhotoFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("photo_backgrounds_test_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // A 16:9 photo with two plates, a square one with one, and one without plates.
        cv::imwrite((dir_ / "a.jpg").string(),
                    make_photo({960, 540}, {{100, 300, 120, 30}, {600, 350, 90, 24}}, 1));
        // The blank line and the second label without a text are deliberate input: the listing
        // test expects two plates, the second with an empty text.
        write_text(dir_ / "a.txt", "100 300 120 30 B21GSB\n\n600 350 90 24\n");
        cv::imwrite((dir_ / "b.png").string(), make_photo({416, 416}, {{150, 200, 80, 40}}, 2));
        write_text(dir_ / "b.txt", "150 200 80 40\n");
        cv::imwrite((dir_ / "c.jpg").string(), make_photo({640, 480}, {}, 3));
        // An empty label file means a picture without plates. It has to exist, since a picture
        // without its label file is an error.
        write_text(dir_ / "c.txt", "");
        // Must be passed over by the loader: the listing test counts three pictures, not four.
        write_text(dir_ / "notes.md", "not a picture");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
    // returning void. After a failure the caller still gets a list, so callers check its size
    // before indexing.
    std::vector<scenes::BackgroundPhoto> load() {
        std::vector<scenes::BackgroundPhoto> photos;
        std::string error;
        EXPECT_TRUE(scenes::load_background_folder(dir_.string(), photos, error)) << error;
        return photos;
    }

    fs::path dir_;
};

TEST_F(PhotoFolder, ListsPicturesByNameWithTheirPlates) {
    const auto photos = load();
    // Stops the test here on a wrong count, as the lines below index three entries.
    ASSERT_EQ(photos.size(), 3u);
    EXPECT_EQ(fs::path(photos[0].path).filename(), "a.jpg");
    EXPECT_EQ(fs::path(photos[1].path).filename(), "b.png");
    EXPECT_EQ(fs::path(photos[2].path).filename(), "c.jpg");
    EXPECT_EQ(photos[0].plates,
              (std::vector<cv::Rect2f>{{100, 300, 120, 30}, {600, 350, 90, 24}}));
    // Texts run parallel to the plates: entry i belongs to plate i, and a label without a text
    // keeps its place with an empty string.
    EXPECT_EQ(photos[0].texts, (std::vector<std::string>{"B21GSB", ""}));
    EXPECT_EQ(photos[1].plates.size(), 1u);
    EXPECT_TRUE(photos[2].plates.empty());
}

TEST_F(PhotoFolder, SceneKIsAlwaysTheSameAndEachRoundUsesEveryPhoto) {
    const auto photos = load();
    for (uint64_t round = 0; round < 3; ++round) {
        // The set drops repeats, so three scenes leaving three entries means each photo was used
        // exactly once in the round. Round 1, for example, covers scenes 3 to 5.
        std::set<size_t> used;
        for (uint64_t k = 0; k < 3; ++k)
            used.insert(scenes::photo_for_scene(3, 5, round * 3 + k));
        EXPECT_EQ(used.size(), 3u) << round;
    }
    // A single scene that differs between seeds 5 and 6 is enough, so the result is gathered over
    // all six scenes and checked after the loop.
    bool seeds_differ = false;
    for (uint64_t k = 0; k < 6; ++k) {
        scenes::PhotoScene a, b, c;
        std::string error;
        ASSERT_TRUE(scenes::render_photo_scene(photos, 5, k, a, error)) << error;
        ASSERT_TRUE(scenes::render_photo_scene(photos, 5, k, b, error)) << error;
        ASSERT_TRUE(scenes::render_photo_scene(photos, 6, k, c, error)) << error;
        EXPECT_EQ(a.jpeg, b.jpeg) << k;
        EXPECT_EQ(a.scene.plates, b.scene.plates) << k;
        // Every plate keeps its text: the photo's own from its label, the pasted ones their
        // registration.
        ASSERT_EQ(a.scene.texts.size(), a.scene.plates.size()) << k;
        // The photo's own plates come first in the scene's list, so their count is the index of
        // the first pasted one. This holds because no plate in this folder lies near an edge,
        // where it could be dropped.
        const size_t own = photos[scenes::photo_for_scene(3, 5, k)].plates.size();
        for (size_t i = own; i < a.scene.texts.size(); ++i) EXPECT_FALSE(a.scene.texts[i].empty());
        // Only a.jpg has two plates, so the count identifies the photo whose first label carries a
        // text.
        if (own == 2) {
            EXPECT_EQ(a.scene.texts[0], "B21GSB");
        }
        EXPECT_GE(a.quality, 40);
        EXPECT_LE(a.quality, 90);
        ASSERT_EQ(a.scene.picture.size(), cv::Size(640, 480));
        // A largest difference of 0 means the scene's picture is exactly what its JPEG decodes to,
        // compression losses included, not the picture before encoding.
        EXPECT_EQ(cv::norm(a.scene.picture, cv::imdecode(a.jpeg, cv::IMREAD_COLOR), cv::NORM_INF),
                  0);
        seeds_differ |= a.jpeg != c.jpeg;
    }
    EXPECT_TRUE(seeds_differ);
}

TEST_F(PhotoFolder, BadFoldersAndLabelFilesAreErrorsNamingTheFile) {
    struct Case {
        const char* label_text;  // written as a.txt; nullptr removes it
        const char* expected;    // part of the error
    };
    // Each row breaks one rule: label file missing, too few numbers, a text with a dash, in lower
    // case or split by a blank, words for numbers, zero width, negative height, not a number, and
    // trailing characters. Line numbers in the errors count from 1, so the fault in the second
    // line of row three is reported as a.txt:2:.
    const Case cases[] = {
        {nullptr, "no label file for"},   {"1 2 3\n", "a.txt:1:"},
        {"1 2 3 4\n1 2 3 4 AB-12\n", "a.txt:2:"}, {"1 2 3 4 ab12\n", "a.txt:1:"},
        {"1 2 3 4 AB 12\n", "a.txt:1:"},     {"a b c d\n", "a.txt:1:"},
        {"1 2 0 4\n", "a.txt:1:"},        {"1 2 3 -4\n", "a.txt:1:"},
        {"nan 2 3 4\n", "a.txt:1:"},      {"1 2 3 4x\n", "a.txt:1:"},
    };
    for (const Case& c : cases) {
        if (c.label_text == nullptr) {
            fs::remove(dir_ / "a.txt");
        } else {
            write_text(dir_ / "a.txt", c.label_text);
        }
        std::vector<scenes::BackgroundPhoto> photos;
        std::string error;
        EXPECT_FALSE(scenes::load_background_folder(dir_.string(), photos, error))
            << (c.label_text ? c.label_text : "(none)");
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        // The missing file's message is matched above only by its wording, so this also asks that
        // it names the file.
        EXPECT_NE(error.find("a."), std::string::npos) << error;
    }

    std::vector<scenes::BackgroundPhoto> photos;
    std::string error;
    EXPECT_FALSE(scenes::load_background_folder((dir_ / "missing").string(), photos, error));
    // The empty folder lies inside the fixture's folder and stays there; the later load still
    // expects three pictures, so a subfolder must not count as one.
    fs::create_directories(dir_ / "empty");
    EXPECT_FALSE(scenes::load_background_folder((dir_ / "empty").string(), photos, error));
    EXPECT_NE(error.find("no pictures"), std::string::npos) << error;

    // A picture that does not decode fails its scene, named, instead of crashing.
    write_text(dir_ / "a.txt", "");
    // Loading must still succeed with three entries: an undecodable picture shows up only when its
    // scene is rendered. The label file is emptied first because the last case left it malformed.
    write_text(dir_ / "a.jpg", "not a jpeg");
    photos = load();
    ASSERT_EQ(photos.size(), 3u);
    bool failed = false;
    // Three scenes over three photos form one full round, so the broken picture is certain to come
    // up whatever the seed.
    for (uint64_t k = 0; k < 3; ++k) {
        scenes::PhotoScene scene;
        if (!scenes::render_photo_scene(photos, 1, k, scene, error)) {
            failed = true;
            EXPECT_NE(error.find("a.jpg"), std::string::npos) << error;
        }
    }
    EXPECT_TRUE(failed);
}

// Labels are the photo's own plates stretched to 640x480 and clipped (dropped when mostly
// outside), followed by one to three pasted plates inside the picture that cover no own plate.
TEST(PhotoScene, LabelsAreOwnPlatesScaledThenPastedPlatesClearOfThem) {
    struct Case {
        cv::Size size;
        std::vector<cv::Rect2f> own;
        std::vector<cv::Rect2f> expected;  // own plates in the scene
    };
    // A 960x540 photo is scaled by 2/3 across and 8/9 down, so its plate of 120x30 at (100, 300)
    // becomes about 80x26.7 at (66.7, 266.7). In the third case 600 + 60 passes 640 and 40 of 60
    // columns remain, so the plate is kept; at 620 only 20 remain and it is dropped.
    const Case cases[] = {
        {{960, 540}, {{100, 300, 120, 30}, {600, 350, 90, 24}},
         {{100 * 2 / 3.f, 300 * 8 / 9.f, 80, 30 * 8 / 9.f},
          {400, 350 * 8 / 9.f, 60, 24 * 8 / 9.f}}},
        {{416, 416}, {{150, 200, 80, 40}},
         {{150 * 640 / 416.f, 200 * 480 / 416.f, 80 * 640 / 416.f, 40 * 480 / 416.f}}},
        // Cut at the right edge: kept clipped when more than half remains, else dropped.
        {{640, 480}, {{600, 100, 60, 20}, {620, 300, 60, 20}, {10, 10, 40, 20}},
         {{600, 100, 40, 20}, {10, 10, 40, 20}}},
        {{640, 480}, {}, {}},
    };
    for (const Case& c : cases) {
        const cv::Mat photo = make_photo(c.size, c.own, 9);
        cv::Mat fitted;
        // The stretched photo without pasted plates, from which the reference for comparison is
        // made.
        scenes::fit_picture(photo, fitted);
        for (uint64_t seed = 0; seed < 8; ++seed) {
            const auto result = scenes::paste_plates_on_photo(photo, c.own, seed);
            const auto& plates = result.scene.plates;
            ASSERT_GE(plates.size(), c.expected.size() + 1) << seed;
            ASSERT_LE(plates.size(), c.expected.size() + 3) << seed;
            for (size_t i = 0; i < c.expected.size(); ++i) {
                EXPECT_NEAR(plates[i].x, c.expected[i].x, 0.01) << seed;
                EXPECT_NEAR(plates[i].y, c.expected[i].y, 0.01) << seed;
                EXPECT_NEAR(plates[i].width, c.expected[i].width, 0.01) << seed;
                EXPECT_NEAR(plates[i].height, c.expected[i].height, 0.01) << seed;
            }
            // The own plates look as in the photo, up to the scene's compression.
            std::vector<uint8_t> encoded;
            // Encoding the reference at the scene's own quality gives both pictures similar
            // compression losses, so what differs is mainly what was pasted.
            cv::imencode(".jpg", fitted, encoded, {cv::IMWRITE_JPEG_QUALITY, result.quality});
            const cv::Mat reference = cv::imdecode(encoded, cv::IMREAD_COLOR);
            for (size_t i = 0; i < c.expected.size(); ++i) {
                // Converting to whole pixels rounds, which may push a box past the edge; the
                // intersection keeps it inside, as OpenCV throws on a region outside the picture.
                const cv::Rect own = cv::Rect(plates[i]) & cv::Rect(0, 0, 640, 480);
                // The sum runs over three channels but is divided by pixels, so 3.0 allows an
                // average of one level per channel.
                EXPECT_LT(cv::norm(result.scene.picture(own), reference(own), cv::NORM_L1) /
                              own.area(),
                          3.0)
                    << seed;
            }
            for (size_t i = c.expected.size(); i < plates.size(); ++i) {
                const cv::Rect2f& box = plates[i];
                EXPECT_GE(box.x, 0) << seed;
                EXPECT_GE(box.y, 0) << seed;
                EXPECT_LE(box.br().x, 640) << seed;
                EXPECT_LE(box.br().y, 480) << seed;
                EXPECT_GT(box.width, 20) << seed;
                EXPECT_LT(box.width, 330) << seed;
                for (size_t j = 0; j < i; ++j) {
                    const cv::Rect2f& other = plates[j];
                    // Grows the other plate by 4 pixels on each side: 40x20 at (600, 100) becomes
                    // 48x28 at (596, 96). Looping over j < i covers own plates and those pasted
                    // earlier.
                    const cv::Rect2f margin(other.x - 4, other.y - 4, other.width + 8,
                                            other.height + 8);
                    EXPECT_EQ((box & margin).area(), 0) << seed << " plates " << i << " " << j;
                }
                // Something was drawn there.
                const cv::Rect at = cv::Rect(box) & cv::Rect(0, 0, 640, 480);
                EXPECT_GT(cv::norm(result.scene.picture(at), reference(at), cv::NORM_L1), 0);
            }
        }
    }
}

// The measurements that match a pasted plate to its photo follow the photo.
TEST(PhotoScene, MeasuresBlurAndNoiseAndPastesToMatch) {
    const cv::Mat sharp = make_photo({640, 480}, {{80, 80, 160, 40}, {300, 250, 200, 50}}, 4);
    const double crisp = scenes::estimate_blur_sigma(sharp);
    double previous = crisp;
    // A kernel size of 0 lets OpenCV derive it from sigma. The measurement must rise with each
    // step and stay within 35 percent: for 2.5, between 1.625 and 3.375.
    for (const double sigma : {1.5, 2.5, 3.5}) {
        cv::Mat blurred;
        cv::GaussianBlur(sharp, blurred, cv::Size(0, 0), sigma);
        const double measured = scenes::estimate_blur_sigma(blurred);
        EXPECT_GT(measured, previous) << sigma;
        EXPECT_NEAR(measured, sigma, 0.35 * sigma) << sigma;
        previous = measured;
    }
    EXPECT_LT(crisp, 1.0);
    // A flat picture has no edge to measure; the answer must be exactly 0, which a NaN would fail.
    EXPECT_EQ(scenes::estimate_blur_sigma(cv::Mat(100, 100, CV_8UC3, cv::Scalar::all(90))), 0);

    for (const double sigma : {0.0, 3.0, 8.0}) {
        // Brightness noise, the same in every channel.
        cv::Mat noise(480, 640, CV_32F), noisy;
        cv::RNG rng(1);
        // The tiny addition keeps the deviation positive for the case of 0 and vanishes when the
        // values are rounded to 8 bits.
        rng.fill(noise, cv::RNG::NORMAL, 0, sigma + 1e-9);
        // A mean of 120 keeps the noise far from 0 and 255, where clipping would narrow it; even
        // at sigma 8 the nearer limit is 15 deviations away.
        noise += 120;
        noise.convertTo(noisy, CV_8U);
        cv::cvtColor(noisy, noisy, cv::COLOR_GRAY2BGR);
        EXPECT_NEAR(scenes::estimate_noise_sigma(noisy), sigma, 0.15 * sigma + 0.5) << sigma;
    }

    // The same plates pasted into a blurred and a dark photo: softer, darker (on average over a
    // few plates, as a plate's own sharpness varies with its look).
    cv::Mat blurred, dark;
    cv::GaussianBlur(sharp, blurred, cv::Size(0, 0), 3.0);
    sharp.convertTo(dark, CV_8UC3, 0.2);
    // With no own plates given, the first plate in the list is a pasted one. The clone keeps just
    // the crop instead of a view that holds the whole picture in memory.
    const auto pasted = [](const cv::Mat& photo, uint64_t seed) {
        const auto result = scenes::paste_plates_on_photo(photo, {}, seed);
        const cv::Rect box = cv::Rect(result.scene.plates.front()) & cv::Rect(0, 0, 640, 480);
        return result.scene.picture(box).clone();
    };
    double blur_sharp = 0, blur_blurred = 0, light_sharp = 0, light_dark = 0;
    // Four seeds, 3 to 6, each adding a quarter, so the sums are averages. Both photos of a pair
    // use the same seed.
    for (uint64_t seed = 3; seed < 7; ++seed) {
        const cv::Mat on_sharp = pasted(sharp, seed);
        blur_sharp += scenes::estimate_blur_sigma(on_sharp) / 4;
        blur_blurred += scenes::estimate_blur_sigma(pasted(blurred, seed)) / 4;
        light_sharp += cv::mean(on_sharp)[1] / 4;
        light_dark += cv::mean(pasted(dark, seed))[1] / 4;
    }
    EXPECT_GT(blur_blurred, blur_sharp + 0.8);
    EXPECT_LT(light_dark, light_sharp * 0.6);
}

}  // namespace
