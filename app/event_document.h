// The JSON text of one detection event, as the events page lists it and the broker receives it:
// {"type":"new"|"update"|"end","camera":...,"track":N,"start":ISO,"end":ISO|null,"time":ISO,
//  "box":{"x","y","w","h"},"score":P,["text":T,"text_prob":P,]"pictures":{"crop","frame"}|null}.
// Times are ISO 8601 UTC with milliseconds; the box is the best detection's centre and size in
// camera pixels.
#pragma once

#include <chrono>
#include <string>

#include "app/track_events.h"

struct EventPictureNames {
    std::string crop;
    std::string frame;
};

// names: the event's pictures, nullptr when it has none.
std::string event_document(const TrackEvent& event, const std::string& camera,
                           const EventPictureNames* names);

const char* event_kind_name(TrackEventKind kind);
// The instant of wall-clock seconds (UTC) as the events write it, to the millisecond.
std::chrono::system_clock::time_point event_clock(double seconds);
