/*
 * Draws detection results on pictures: boxes with captions on the shared img, and stage times plus
 * a detection list on the image passed in. Both drawing functions first copy det while holding mtx
 * and then draw from the copy, so slow drawing does not hold up other users of the lock. The stage
 * times are read without that lock, so they need not belong to the same cycle as the listed
 * detections.
 */
#include "app/presentation.h"

#include <cmath>
#include <iomanip>
#include <locale>
#include <mutex>
#include <sstream>
#include <vector>

#include "app/stage_times.h"
#include "io/image_yolov6.h"
#include "postproc/detections.h"

extern Image img;

namespace {

constexpr unsigned int box_colour = 0x808080;
constexpr unsigned int time_colour = 0xFFF000;

std::vector<detection> copy_of_det() {
    std::lock_guard lock(mtx);
    return det;
}

// Copies both vectors under one lock, so that labels[i] belongs to detection i.
std::vector<detection> copy_of_det(std::vector<PlateLabel>& labels) {
    std::lock_guard lock(mtx);
    labels = det_labels;
    return det;
}

}  // namespace

void draw_bounding_box() {
    std::vector<PlateLabel> labels;
    const std::vector<detection> list = copy_of_det(labels);
    for (size_t i = 0; i < list.size(); ++i) {
        const detection& d = list[i];
        // Skipped entries still advance i, which keeps the label index aligned.
        if (d.prob == 0.0f) continue;
        std::ostringstream label;
        label.imbue(std::locale::classic());
        // A plate's read text replaces the class name.
        const bool read = labels.size() == list.size() && !labels[i].text.empty();
        label << (read ? labels[i].text : label_file_map[d.c]) << ' ' << std::fixed
              << std::setprecision(2) << d.prob;
        img.draw_rect(static_cast<int>(d.bbox.x), static_cast<int>(d.bbox.y),
                      static_cast<int>(d.bbox.w), static_cast<int>(d.bbox.h), label.str().c_str(),
                      box_colour);
    }
}

int print_result(Image* image) {
    std::ostringstream line;
    line.imbue(std::locale::classic());
    line << std::fixed << std::setprecision(1);

    // Each time is loaded once, so the total and its parts use the same values. Rounding comes
    // after the sum: three times of 1.04 show as 1.0 each but total 3.1.
    const double pre = pre_time.load(std::memory_order_relaxed);
    const double ai = ai_time.load(std::memory_order_relaxed);
    const double post = post_time.load(std::memory_order_relaxed);
    const struct {
        const char* prefix;
        double value;
        unsigned int y;
    } time_lines[] = {
        {"Total AI Time : ", display_time((ai + pre) + post), 50},
        {"  Inference   : ", display_time(ai), 80},
        {"  PreProcess  : ", display_time(pre), 110},
        {"  PostProcess : ", display_time(post), 140},
    };
    for (const auto& t : time_lines) {
        // Clears the text only; the fixed one-decimal format stays set.
        line.str("");
        line << t.prefix << std::setw(3) << t.value << "msec";
        image->write_string_rgb(line.str(), 2, 10, t.y, 0.8f, time_colour);
    }

    unsigned int k = 1;
    for (const detection& d : copy_of_det()) {
        if (d.prob == 0.0f) continue;
        line.str("");
        // A probability of 0.876 becomes 88 and prints as " 88.0%".
        line << label_file_map[d.c] << ' ' << std::setw(5) << roundf(d.prob * 100) << '%';
        // k counts drawn lines only, so skipped detections leave no gap: y is 50, then 80.
        image->write_string_rgb(line.str(), 1, 50, 30 * k + 20, 0.7f, box_colour);
        ++k;
    }
    return 0;
}
