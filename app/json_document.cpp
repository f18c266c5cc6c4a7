#include "app/json_document.h"

#include <locale>
#include <sstream>

#include "app/stage_times.h"
#include "postproc/detections.h"

std::string json_document(const std::vector<detection>& list, double pre, double inf, double post) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << R"({"model":"yolox","w":1920,"h":1080,"boxes":[)";
    bool first = true;
    for (const detection& d : list) {
        if (d.prob == 0.0f) continue;
        if (!first) text << ',';
        first = false;
        text << R"({"cls":)" << d.c << R"(,"label":")" << label_file_map[d.c] << R"(","prob":)"
             << static_cast<double>(d.prob) << R"(,"x":)" << static_cast<int>(d.bbox.x)
             << R"(,"y":)" << static_cast<int>(d.bbox.y) << R"(,"w":)" << static_cast<int>(d.bbox.w)
             << R"(,"h":)" << static_cast<int>(d.bbox.h) << '}';
    }
    text << R"(],"time_ms":{"pre":)" << display_time(pre) << R"(,"inf":)" << display_time(inf)
         << R"(,"post":)" << display_time(post) << "}}";
    return text.str();
}
