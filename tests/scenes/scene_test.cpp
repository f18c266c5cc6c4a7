// The synthetic scenes: determinism for a seed, the variety the detector's training needs, boxes
// that lie inside the picture and hold their drawn plates, and the fitting of any picture to the
// scene size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <set>
#include <string>
#include <vector>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "scenes/moving_scene.h"
#include "scenes/plates/plate_fonts.h"
#include "scenes/plates/plate_marks.h"
#include "scenes/scene_size.h"
#include "scenes/training_scene.h"

namespace {

// Size and type are compared first because cv::norm throws on pictures that do not match in them;
// the short-circuit keeps it from being called then.
bool same_picture(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// The far edges may equal 640 and 480: a box's right edge lies one past its last column, so a
// plate covering column 639 ends at 640.
bool inside_picture(const cv::Rect2f& box) {
    return box.x >= 0 && box.y >= 0 && box.x + box.width <= 640 && box.y + box.height <= 480;
}

TEST(TrainingScene, SameSeedSameSceneOtherSeedOtherScene) {
    const auto a = scenes::render_training_scene(42);
    const auto b = scenes::render_training_scene(42);
    const auto c = scenes::render_training_scene(43);
    EXPECT_EQ(a.picture.size(), cv::Size(640, 480));
    EXPECT_EQ(a.picture.type(), CV_8UC3);
    EXPECT_TRUE(same_picture(a.picture, b.picture));
    EXPECT_EQ(a.plates, b.plates);
    EXPECT_FALSE(same_picture(a.picture, c.picture));
}

// Switches that vary the plates' pictures for the reader's training.
struct PictureSwitch {
    const char* name;
    // Turns the variation on or off for the renders that follow, wherever they are called from;
    // whoever turns it on must turn it off again.
    void (*use)(bool on);
};

const PictureSwitch PICTURE_SWITCHES[] = {
    {"font variants", scenes::use_font_variants},
    {"plate marks", scenes::use_plate_marks},
};

// Renders the same eight seeds plain and then with each switch in turn, comparing labels exactly
// and counting the pictures that changed.
TEST(TrainingScene, PictureSwitchesChangeThePicturesOnly) {
    // They take no random draw of the scene's: the same plates, texts and boxes in other
    // pictures; switched off again, the scenes are the default ones.
    std::vector<scenes::LabelledScene> plain;
    for (uint64_t seed = 0; seed < 8; ++seed)
        plain.push_back(scenes::render_training_scene(seed, scenes::SceneKind::Mix));
    for (const PictureSwitch& option : PICTURE_SWITCHES) {
        SCOPED_TRACE(option.name);
        // Holds the switch on for a scope. Its destructor turns the switch off however the scope
        // is left, so later cases and tests render the default scenes again.
        struct On {
            explicit On(const PictureSwitch& o) : option(o) { option.use(true); }
            ~On() { option.use(false); }
            const PictureSwitch& option;
        };
        int changed = 0;
        {
            const On on(option);
            for (uint64_t seed = 0; seed < plain.size(); ++seed) {
                const auto varied = scenes::render_training_scene(seed, scenes::SceneKind::Mix);
                EXPECT_EQ(varied.plates, plain[seed].plates) << seed;
                EXPECT_EQ(varied.texts, plain[seed].texts) << seed;
                // Counted rather than required for each seed, since a scene without plates has
                // nothing for a switch to change.
                changed += !same_picture(varied.picture, plain[seed].picture);
            }
        }
        EXPECT_GT(changed, 0);
        // Runs after the guard's scope has closed; it would fail if the switch left anything
        // behind once turned off.
        EXPECT_TRUE(same_picture(scenes::render_training_scene(0, scenes::SceneKind::Mix).picture,
                                 plain[0].picture));
    }
}

TEST(PlateMarks, SeparatorsReplaceTheBlanksAndDashesOnly) {
    // One generator serves all twenty calls, so the separator can change from call to call, while
    // the fixed seed makes the outcome repeatable.
    cv::RNG rng(5);
    std::set<char> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string marked = scenes::with_separators("LL-DDD LL", rng);
        ASSERT_EQ(marked.size(), 9u);
        // Joins the characters around positions 2 and 6, where the dash and the blank stood: 2 + 3
        // + 2 characters must come through untouched.
        EXPECT_EQ(marked.substr(0, 2) + marked.substr(3, 3) + marked.substr(7), "LLDDDLL");
        // One registration uses a single separator, in both places.
        EXPECT_EQ(marked[2], marked[6]);
        seen.insert(marked[2]);
    }
    // Equality asks for both separators to turn up in the twenty calls and for no other character
    // to do so.
    EXPECT_EQ(seen, (std::set<char>{'.', ':'}));
    // Without a blank or dash there is nothing to replace, and none is added.
    EXPECT_EQ(scenes::with_separators("AB123", rng), "AB123");
}

TEST(TrainingScene, ScenesVaryAsTrainingNeeds) {
    int empty = 0, several = 0, plates = 0, without_text = 0;
    // Each extreme starts at the far end of its range, so the first plate seen replaces it.
    float narrowest = 1e9f, widest = 0, flattest = 0, squarest = 1e9f;
    for (uint64_t seed = 0; seed < 60; ++seed) {
        const auto scene = scenes::render_training_scene(seed);
        empty += scene.plates.empty();
        several += scene.plates.size() > 1;
        ASSERT_EQ(scene.texts.size(), scene.plates.size()) << seed;
        for (size_t i = 0; i < scene.plates.size(); ++i) {
            const cv::Rect2f& box = scene.plates[i];
            EXPECT_TRUE(inside_picture(box)) << seed;
            // A plate is labelled with its registration, letters and digits only, unless a cover
            // hides part of it (about one in twenty).
            const std::string& text = scene.texts[i];
            ++plates;
            without_text += text.empty();
            if (!text.empty()) {
                // The default mix gives at least four characters; the shorter registrations of the
                // vanity kind are tested separately.
                EXPECT_GE(text.size(), 4u) << seed;
                EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) {
                    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                })) << text;
            }
            // Comparing with the earlier boxes only covers each pair once. Boxes that merely touch
            // have an intersection of area 0 and pass.
            for (size_t j = 0; j < i; ++j) EXPECT_EQ((box & scene.plates[j]).area(), 0) << seed;
            narrowest = std::min(narrowest, box.width);
            widest = std::max(widest, box.width);
            flattest = std::max(flattest, box.width / box.height);
            squarest = std::min(squarest, box.width / box.height);
        }
    }
    EXPECT_GT(empty, 0);
    EXPECT_GT(several, 5);
    EXPECT_GT(without_text, 0);
    // Fewer than one plate in eight may lack its text, which leaves room above the expected one in
    // twenty for the chance of 60 scenes.
    EXPECT_LT(without_text * 8, plates);
    // The last four checks ask for spread: at least one plate narrower than 60 pixels and one
    // wider than 200, one flatter than 3.5 to 1 and one squarer than 2 to 1.
    EXPECT_LT(narrowest, 60);
    EXPECT_GT(widest, 200);
    EXPECT_GT(flattest, 3.5);
    EXPECT_LT(squarest, 2.0);
}

// What the scenes of each kind must hold: plate widths and aspects (of the labelled boxes, so
// including perspective), whether plates come at all, and monochrome pictures.
struct KindCase {
    scenes::SceneKind kind;
    // Limits are inclusive, in pixels of the 640x480 scene; an aspect is a box's width over its
    // height.
    float min_width, max_width;
    float min_aspect, max_aspect;
    // When false, no scene of the kind may have a plate, and the four limits are not read.
    bool plates;
    bool monochrome;
};

// One row for each kind, which the next test checks by count. Widen a limit here when a kind's
// plates are meant to change; a box of 100x50, aspect 2.0, passes for Us and Br alike.
const KindCase KIND_CASES[] = {
    {scenes::SceneKind::Mix, 20, 400, 0.9f, 5.6f, true, false},
    {scenes::SceneKind::Eu, 20, 320, 0.9f, 5.6f, true, false},
    {scenes::SceneKind::Us, 20, 400, 1.3f, 2.5f, true, false},
    {scenes::SceneKind::Br, 20, 400, 1.9f, 3.5f, true, false},
    {scenes::SceneKind::Closeup, 150, 400, 1.0f, 5.6f, true, false},
    {scenes::SceneKind::Night, 20, 400, 0.9f, 5.6f, true, false},
    {scenes::SceneKind::Ir, 20, 400, 0.9f, 5.6f, true, true},
    {scenes::SceneKind::Negatives, 0, 0, 0, 0, false, false},
    {scenes::SceneKind::Vanity, 20, 400, 1.3f, 2.5f, true, false},
};

TEST(TrainingScene, EveryKindHasACase) {
    // Compares counts only, so a new kind without a row fails here, but a row given twice in place
    // of another would pass.
    EXPECT_EQ(scenes::all_scene_kinds().size(), std::size(KIND_CASES));
    for (const auto kind : scenes::all_scene_kinds()) {
        scenes::SceneKind parsed{};
        // Name and parser must agree: each kind's name has to parse back to that same kind.
        EXPECT_TRUE(scenes::parse_scene_kind(scenes::scene_kind_name(kind), parsed));
        EXPECT_EQ(parsed, kind);
    }
    scenes::SceneKind parsed{};
    // Names are case sensitive, and an empty name is refused rather than read as a default.
    EXPECT_FALSE(scenes::parse_scene_kind("EU", parsed));
    EXPECT_FALSE(scenes::parse_scene_kind("", parsed));
}

TEST(TrainingScene, EachKindIsRepeatableAndHoldsWhatItPromises) {
    for (const KindCase& c : KIND_CASES) {
        const char* name = scenes::scene_kind_name(c.kind);
        const auto a = scenes::render_training_scene(7, c.kind);
        const auto b = scenes::render_training_scene(7, c.kind);
        EXPECT_TRUE(same_picture(a.picture, b.picture)) << name;
        EXPECT_EQ(a.plates, b.plates) << name;
        // Guards against a kind that ignores its seed, which the repeatability checks above would
        // accept.
        EXPECT_FALSE(same_picture(a.picture, scenes::render_training_scene(8, c.kind).picture))
            << name;

        int with_plates = 0;
        for (uint64_t seed = 0; seed < 10; ++seed) {
            const auto scene = scenes::render_training_scene(seed, c.kind);
            ASSERT_EQ(scene.picture.size(), cv::Size(640, 480)) << name;
            ASSERT_EQ(scene.picture.type(), CV_8UC3) << name;
            cv::Scalar mean, deviation;
            cv::meanStdDev(scene.picture, mean, deviation);
            // The three channels' deviations added together; a picture of one flat colour gives 0
            // and fails.
            EXPECT_GT(deviation[0] + deviation[1] + deviation[2], 10) << name << " " << seed;
            if (c.monochrome) {
                // A monochrome scene is still stored with three channels, so they are split and
                // must be equal in each pixel.
                std::vector<cv::Mat> channels;
                cv::split(scene.picture, channels);
                EXPECT_EQ(cv::norm(channels[0], channels[1], cv::NORM_INF), 0) << name;
                EXPECT_EQ(cv::norm(channels[0], channels[2], cv::NORM_INF), 0) << name;
            }
            // Leaves before the plate checks, whose limits are all zero for this kind.
            if (!c.plates) {
                EXPECT_TRUE(scene.plates.empty()) << name << " " << seed;
                continue;
            }
            EXPECT_LE(scene.plates.size(), 4u) << name << " " << seed;
            with_plates += !scene.plates.empty();
            for (size_t i = 0; i < scene.plates.size(); ++i) {
                const cv::Rect2f& box = scene.plates[i];
                EXPECT_TRUE(inside_picture(box)) << name << " " << seed;
                EXPECT_GE(box.width, c.min_width) << name << " " << seed;
                EXPECT_LE(box.width, c.max_width) << name << " " << seed;
                EXPECT_GE(box.width / box.height, c.min_aspect) << name << " " << seed;
                EXPECT_LE(box.width / box.height, c.max_aspect) << name << " " << seed;
                for (size_t j = 0; j < i; ++j)
                    EXPECT_EQ((box & scene.plates[j]).area(), 0) << name << " " << seed;
            }
        }
        // Scenes without plates are allowed now and then, but at least six of the ten seeds must
        // have one.
        if (c.plates) {
            EXPECT_GE(with_plates, 6) << name;
        }
    }
}

TEST(TrainingScene, CloseupsHoldOnePlate) {
    // Exactly one, not at most one: a close-up without its plate fails too.
    for (uint64_t seed = 0; seed < 10; ++seed)
        EXPECT_EQ(
            scenes::render_training_scene(seed, scenes::SceneKind::Closeup).plates.size(), 1u)
            << seed;
}

TEST(TrainingScene, VanityPlatesFollowNoFormat) {
    // Registrations of every length from two to seven, of letters only, digits only and both.
    std::set<size_t> lengths;
    int letters_only = 0, digits_only = 0, mixed = 0;
    for (uint64_t seed = 0; seed < 60; ++seed) {
        for (const std::string& text :
             scenes::render_training_scene(seed, scenes::SceneKind::Vanity).texts) {
            if (text.empty()) continue;  // covered
            lengths.insert(text.size());
            // Sorts each text into one of three groups by its digits: none, all or some. AB12 has
            // 2 of 4 and counts as mixed. The cast to long keeps the comparisons signed on both
            // sides.
            const auto digits = std::count_if(text.begin(), text.end(), ::isdigit);
            letters_only += digits == 0;
            digits_only += digits == static_cast<long>(text.size());
            mixed += digits > 0 && digits < static_cast<long>(text.size());
        }
    }
    // Equality also rules out lengths below two and above seven, not just gaps in between.
    EXPECT_EQ(lengths, (std::set<size_t>{2, 3, 4, 5, 6, 7}));
    EXPECT_GT(letters_only, 0);
    EXPECT_GT(digits_only, 0);
    EXPECT_GT(mixed, 0);
}

// A kind that was accepted but did not affect the drawing would pass the per-kind checks in part;
// here it would give two equal pictures.
TEST(TrainingScene, KindsDifferForTheSameSeed) {
    const auto eu = scenes::render_training_scene(5, scenes::SceneKind::Eu);
    const auto us = scenes::render_training_scene(5, scenes::SceneKind::Us);
    EXPECT_FALSE(same_picture(eu.picture, us.picture));
}

TEST(MovingScene, KeepsItsPlatesForASeed) {
    // The camera's synthetic scene shares the plate drawing with the training scenes; its
    // random draws, and so its plates, must stay as they are for a seed (the application's
    // detection test compares with them). The figures are those of x86-64: the scene's geometry
    // is floating point, which arm64 code rounds differently (fused multiply-adds), so there the
    // same seed gives other, equally valid plates.
#if !defined(__x86_64__)
    GTEST_SKIP() << "plate positions pinned for x86-64";
#endif
    // A frame number with its two plates, in the order the scene lists them.
    struct Expected {
        uint64_t frame;
        cv::Rect2f plates[2];
    };
    const Expected expected[] = {
        {0, {{116.819f, 161.531f, 94.0f, 20.0f}, {278.512f, 358.890f, 84.0f, 33.0f}}},
        {200, {{139.604f, 120.432f, 86.0f, 23.0f}, {205.0f, 314.0f, 142.0f, 36.0f}}},
        {455, {{151.384f, 146.863f, 138.0f, 32.0f}, {380.874f, 371.052f, 73.0f, 17.0f}}},
    };
    // A single scene object renders all three frames, so the figures must hold whatever was
    // rendered before.
    scenes::MovingScene scene(3);
    cv::Mat picture;
    std::vector<cv::Rect2f> plates;
    for (const auto& e : expected) {
        scene.render(e.frame, picture, plates);
        ASSERT_EQ(plates.size(), 2u) << e.frame;
        for (int i = 0; i < 2; ++i) {
            // The pinned figures have three decimals, so the tolerance covers their rounding but
            // not a changed random draw.
            EXPECT_NEAR(plates[i].x, e.plates[i].x, 0.01) << e.frame;
            EXPECT_NEAR(plates[i].y, e.plates[i].y, 0.01) << e.frame;
            EXPECT_NEAR(plates[i].width, e.plates[i].width, 0.01) << e.frame;
            EXPECT_NEAR(plates[i].height, e.plates[i].height, 0.01) << e.frame;
        }
    }
}

TEST(MovingScene, FramesDependOnlyOnSeedAndFrameNumber) {
    scenes::MovingScene first(5), second(5), other(6);
    cv::Mat a, b, c;
    std::vector<cv::Rect2f> plates_a, plates_b, plates_c;
    second.render(900, b, plates_b);  // a different history must not matter
    first.render(10, a, plates_a);
    second.render(10, b, plates_b);
    // Another seed at the same frame number, so a scene that ignored its seed would be caught.
    other.render(10, c, plates_c);
    EXPECT_TRUE(same_picture(a, b));
    EXPECT_EQ(plates_a, plates_b);
    EXPECT_FALSE(same_picture(a, c));
}

TEST(MovingScene, PlatesMoveAndStayInsideThePicture) {
    scenes::MovingScene scene(3);
    cv::Mat picture;
    std::vector<cv::Rect2f> previous, plates;
    int moved = 0, with_plates = 0;
    // Takes every third frame up to 597, 200 in all; the limits below ask for plates in over three
    // quarters of them and movement in over half.
    for (uint64_t frame = 0; frame < 600; frame += 3) {
        scene.render(frame, picture, plates);
        with_plates += !plates.empty();
        for (const auto& box : plates) EXPECT_TRUE(inside_picture(box)) << frame;
        // Compares only when the number of plates is unchanged, so a plate entering or leaving is
        // not taken for movement. The first frame with plates has an empty list before it and is
        // not counted.
        moved += plates.size() == previous.size() && plates != previous;
        previous = plates;
    }
    EXPECT_GT(with_plates, 150);
    EXPECT_GT(moved, 100);
}

// Each labelled box holds its drawn plate. A frame without plates is the scene's background; a
// frame's pixels that differ from it are what its vehicles and plates drew. Most of every box is
// drawn, and a plate drawn on its own (nothing drawn around its box) fills its box to within a
// few pixels on every side: a box beside its plate, of another size or at another place fails.
TEST(MovingScene, LabelledBoxesHoldTheirDrawnPlates) {
    scenes::MovingScene scene(3);
    cv::Mat background, picture;
    std::vector<cv::Rect2f> plates;
    // Looks for any sampled frame without plates. It must come from the same scene object, as its
    // picture is the background the later frames are compared with.
    for (uint64_t frame = 0; frame < 100000; frame += 7) {
        scene.render(frame, background, plates);
        if (plates.empty()) break;
    }
    ASSERT_TRUE(plates.empty()) << "no frame without plates";

    const cv::Rect whole(0, 0, background.cols, background.rows);
    // Widens a box by a margin on each side and cuts it to the picture, so the result can be used
    // directly as a region of the mask.
    auto grown = [&](const cv::Rect& r, int margin) {
        return cv::Rect(r.x - margin, r.y - margin, r.width + 2 * margin, r.height + 2 * margin) &
               whole;
    };
    int boxes = 0, alone = 0;
    for (uint64_t frame = 0; frame < 3000; frame += 23) {
        scene.render(frame, picture, plates);
        cv::Mat difference;
        cv::absdiff(picture, background, difference);
        cv::Mat drawn;
        // The 1x3 matrix of ones adds the channels into one: differences of 0, 0 and 3 give 3.
        // Large sums stop at 255 and still count as drawn.
        cv::transform(difference, drawn, cv::Matx13f(1, 1, 1));  // any channel differs
        drawn = drawn > 0;
        for (const cv::Rect2f& plate : plates) {
            ++boxes;
            const cv::Rect box(cvRound(plate.x), cvRound(plate.y), cvRound(plate.width),
                               cvRound(plate.height));
            // Must end the test on failure, because taking a region outside the mask would throw.
            ASSERT_EQ(box & whole, box) << frame;
            EXPECT_GT(cv::countNonZero(drawn(box)), 0.7 * box.area()) << frame << " " << box;
            const cv::Rect near = grown(box, 1), around = grown(box, 6);
            // Equal counts mean that the ring between 1 and 6 pixels outside the box holds nothing
            // drawn, so the plate stands alone. Otherwise a vehicle surrounds it, the plate's own
            // edges cannot be told apart, and only the 70 percent check applies.
            if (cv::countNonZero(drawn(around)) != cv::countNonZero(drawn(near))) continue;
            ++alone;
            std::vector<cv::Point> points;
            cv::findNonZero(drawn(near), points);
            // The points are relative to the cropped region; adding its corner brings them back to
            // picture coordinates.
            const cv::Rect plate_drawn = cv::boundingRect(points) + near.tl();
            SCOPED_TRACE(testing::Message()
                         << frame << ": box " << box << ", drawn " << plate_drawn);
            // Measures how far the drawing falls short of the box on each side: a box at x 117
            // with its first drawn column at 119 gives 2. The other direction needs no check, as
            // nothing is drawn from 2 to 6 pixels outside.
            EXPECT_LE(plate_drawn.x - box.x, 3);
            EXPECT_LE(plate_drawn.y - box.y, 3);
            EXPECT_LE(box.br().x - plate_drawn.br().x, 3);
            EXPECT_LE(box.br().y - plate_drawn.br().y, 3);
        }
    }
    // Keeps the test from passing with hardly anything measured: 131 frames are sampled, and over
    // a fifth of the boxes must have had their edges checked.
    EXPECT_GT(boxes, 100);
    EXPECT_GT(alone, boxes / 5);  // plates without a vehicle: about three in ten
}

TEST(ScenePictures, AnyPictureIsFittedTo640x480Bgr) {
    // Covers one, three and four channels, 8 and 16 bits, and sizes both below and above the
    // scene's, with other aspects among them.
    const cv::Mat inputs[] = {cv::Mat(50, 100, CV_8UC1, cv::Scalar(7)),
                              cv::Mat(960, 1280, CV_8UC4, cv::Scalar(1, 2, 3, 4)),
                              cv::Mat(480, 640, CV_16UC3, cv::Scalar(256 * 9, 0, 0)),
                              cv::Mat(1080, 1920, CV_8UC3)};
    for (const auto& input : inputs) {
        cv::Mat picture;
        scenes::fit_picture(input, picture);
        EXPECT_EQ(picture.size(), cv::Size(640, 480));
        EXPECT_EQ(picture.type(), CV_8UC3);
    }
    cv::Mat picture;
    scenes::fit_picture(inputs[2], picture);
    // A 16-bit value is brought to 8 bits by dividing by 256: 2304 becomes 9. Clamping it instead
    // would give 255. This input already has the scene's size, so no resizing blurs the figure.
    EXPECT_EQ(picture.at<cv::Vec3b>(0, 0)[0], 9);
}

}  // namespace
