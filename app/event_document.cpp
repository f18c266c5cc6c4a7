/*
 * Builds the JSON text of one track event. event_document gathers the fields and sends its times
 * through wall_time, which rounds them with event_clock before formatting, and its probabilities
 * through rounded. No state is kept between calls.
 */
#include "app/event_document.h"

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "io/iso_time.h"

namespace {

using ordered_json = nlohmann::ordered_json;

std::string wall_time(double seconds) { return iso_time(event_clock(seconds)); }

// Probabilities to three decimals: enough to read, short to send.
double rounded(float value) { return std::round(static_cast<double>(value) * 1000) / 1000; }

}  // namespace

// Halves round away from zero: 12.3456 s becomes 12346 ms.
std::chrono::system_clock::time_point event_clock(double seconds) {
    // Rounded to the millisecond: a plain conversion of the double can fall a nanosecond short
    // and show the millisecond before.
    return std::chrono::system_clock::time_point(
        std::chrono::milliseconds(std::llround(seconds * 1000)));
}

const char* event_kind_name(TrackEventKind kind) {
    switch (kind) {
        case TrackEventKind::update:
            return "update";
        case TrackEventKind::end:
            return "end";
        case TrackEventKind::new_track:
            break;
    }
    // Reached by new_track through its break, and by a value outside the enumerators.
    return "new";
}

std::string event_document(const TrackEvent& event, const std::string& camera,
                           const EventPictureNames* names) {
    // ordered_json keeps insertion order, so the keys appear as written here instead of sorted.
    ordered_json doc = {
        {"type", event_kind_name(event.kind)},
        {"camera", camera},
        {"track", event.track},
        {"start", wall_time(event.start)},
        {"end", event.kind == TrackEventKind::end ? ordered_json(wall_time(event.end))
                                                  : ordered_json(nullptr)},
        {"time", wall_time(event.time)},
        {"box",
         {{"x", std::lround(event.box.x)},
          {"y", std::lround(event.box.y)},
          {"w", std::lround(event.box.w)},
          {"h", std::lround(event.box.h)}}},
        {"score", rounded(event.score)},
    };
    // Both keys are present or both absent, so a consumer must allow for a plate not yet read.
    if (!event.text.empty()) {
        doc["text"] = event.text;
        doc["text_prob"] = rounded(event.text_prob);
    }
    doc["pictures"] = names != nullptr
                          ? ordered_json{{"crop", names->crop}, {"frame", names->frame}}
                          : ordered_json(nullptr);
    // Indent -1 keeps the document on one line; the replace handler substitutes invalid UTF-8 in a
    // string where dump would otherwise throw.
    return doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}
