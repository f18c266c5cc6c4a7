/*
 * Builds the JSON text of one frame by streaming it piece by piece into a string: model name and
 * frame size, then one object per live detection, then the stage times. Nothing is kept between
 * calls.
 */
#include "app/json_document.h"

#include <locale>
#include <sstream>

#include "app/output_frame.h"
#include "app/stage_times.h"
#include "postproc/detections.h"

std::string json_document(const std::vector<detection>& list,
                          const std::vector<PlateLabel>& labels, double pre, double inf,
                          double post) {
    const bool labelled = labels.size() == list.size();
    std::ostringstream text;
    // A global locale with digit grouping or a decimal comma would turn 1920 into 1,920 or 0.5
    // into 0,5 and break the JSON.
    text.imbue(std::locale::classic());
    text << R"({"model":"yolox","w":)" << output_frame_w << R"(,"h":)" << output_frame_h
         << R"(,"boxes":[)";
    bool first = true;
    for (size_t i = 0; i < list.size(); ++i) {
        const detection& d = list[i];
        // Skipped entries still advance i, so labels[i] stays the partner of list[i]. The comma
        // depends on first and not on i, as entry 0 may be skipped.
        if (d.prob == 0.0f) continue;
        if (!first) text << ',';
        first = false;
        text << R"({"cls":)" << d.c << R"(,"label":")" << label_file_map[d.c] << R"(","prob":)"
             << static_cast<double>(d.prob) << R"(,"x":)" << static_cast<int>(d.bbox.x)
             << R"(,"y":)" << static_cast<int>(d.bbox.y) << R"(,"w":)" << static_cast<int>(d.bbox.w)
             << R"(,"h":)" << static_cast<int>(d.bbox.h);
        if (labelled) {
            // The text holds letters and digits only: nothing to escape.
            const PlateLabel& label = labels[i];
            text << R"(,"track":)" << label.track;
            if (!label.text.empty())
                text << R"(,"text":")" << label.text << R"(","text_prob":)"
                     << static_cast<double>(label.text_prob);
        }
        text << '}';
    }
    text << R"(],"time_ms":{"pre":)" << display_time(pre) << R"(,"inf":)" << display_time(inf)
         << R"(,"post":)" << display_time(post) << "}}";
    return text.str();
}
