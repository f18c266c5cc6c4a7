/*
 * Formats one StatusReading in two ways: state_document builds an ordered JSON object, and
 * metrics_text appends metric families to a single string. Small helpers turn parts of the reading
 * into JSON values or metric lines, and neither path changes the reading or keeps anything between
 * calls. Stage times stay in milliseconds in the JSON but are divided by 1000 for the metrics,
 * whose names promise seconds.
 */
#include "io/status_pages.h"

#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "io/iso_time.h"

namespace {

// Members in the order written, so that the document reads from the general to the particular.
using json = nlohmann::ordered_json;

// Rates to a tenth and times to a hundredth of their unit: enough for an operator, short to read.
double rounded(double value, double steps) {
    // Adds a half and cuts the fraction, which rounds to the nearest step for values from zero up:
    // 12.36 with 10 steps becomes 124.1, then 124, then 12.4. A negative value would be pulled
    // towards zero, and the scaled value must fit in int64_t.
    return static_cast<double>(static_cast<int64_t>(value * steps + 0.5)) / steps;
}

json stage(const StageFigures& figures) {
    // A list of pairs that each start with a string becomes a JSON object, not an array.
    return {{"median", rounded(figures.median_ms, 100)}, {"p95", rounded(figures.p95_ms, 100)}};
}

const char* broker_link(BrokerLink link) {
    switch (link) {
        case BrokerLink::connected:
            return "connected";
        case BrokerLink::disconnected:
            return "disconnected";
        case BrokerLink::off:
            break;
    }
    // Reached through the break for off, and also by a value that matches no case, so the function
    // returns a text either way.
    return "off";
}

json model(const StatusReading& r) {
    json input = {{"shape", r.input_shape}};
    // A shape of another length is still listed in full but gets no width and height, since its
    // positions would not have a known meaning. For 1, 3, 480, 640 the width is 640 and the height
    // 480.
    if (r.input_shape.size() == 4) {  // batch, channels, height, width
        input["width"] = r.input_shape[3];
        input["height"] = r.input_shape[2];
    }
    return {{"directory", r.model_directory}, {"input", input}};
}

// How the previous run ended: null on a first start; time and status null when it never recorded
// its end.
json previous_end(const PreviousEnd& end) {
    // The restart count is not part of this object; state_document writes it under its own key, so
    // it appears even when this is null.
    if (!end.exists) return nullptr;
    if (!end.recorded) return {{"time", nullptr}, {"status", nullptr}, {"reason", end.reason}};
    return {{"time", iso_time(end.when)}, {"status", end.status}, {"reason", end.reason}};
}

// One metric family: its help and type lines, then its samples.
void family(std::string& out, const char* name, const char* type, const char* help) {
    // The format wants these lines once per name and ahead of its samples, so call this before the
    // first sample of a family.
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// The type of the value picks between the two overloads. This one prints a whole number in full,
// so a large counter keeps every digit.
void sample(std::string& out, const char* name, const char* labels, uint64_t value) {
    char line[256];
    // The labels go in as they are, braces included, and an empty text gives a sample without
    // labels. Name, labels and value together must fit in 255 characters, or the line is cut.
    snprintf(line, sizeof line, "%s%s %" PRIu64 "\n", name, labels, value);
    out += line;
}

void sample(std::string& out, const char* name, const char* labels, double value) {
    char line[256];
    // Nine significant digits without trailing zeros: 12.5 ms, passed as 0.0125 seconds, prints as
    // 0.0125.
    snprintf(line, sizeof line, "%s%s %.9g\n", name, labels, value);
    out += line;
}

void counter(std::string& out, const char* name, const char* help, uint64_t value) {
    family(out, name, "counter", help);
    sample(out, name, "", value);
}

void stage_samples(std::string& out, const char* stage, const StageFigures& figures) {
    char labels[64];
    const char* name = "lpd_cam_stage_duration_seconds";
    // Quantile samples carry the family's own name, while the sum and count below add a suffix to
    // it. The family line is written once by metrics_text, because three stages share it.
    snprintf(labels, sizeof labels, "{stage=\"%s\",quantile=\"0.5\"}", stage);
    sample(out, name, labels, figures.median_ms / 1000);
    snprintf(labels, sizeof labels, "{stage=\"%s\",quantile=\"0.95\"}", stage);
    sample(out, name, labels, figures.p95_ms / 1000);
    snprintf(labels, sizeof labels, "{stage=\"%s\"}", stage);
    // Sum and count run over the whole life of the process, unlike the quantiles, so the change
    // between two readings gives the mean for that span.
    sample(out, "lpd_cam_stage_duration_seconds_sum", labels, figures.sum_ms / 1000);
    sample(out, "lpd_cam_stage_duration_seconds_count", labels, figures.count);
}

}  // namespace

std::string state_document(const StatusReading& r) {
    json state = {
        {"version", r.version},
        {"uptime_s", rounded(r.uptime_s, 10)},
        {"camera_fps", rounded(r.camera_fps, 10)},
        {"analysed_fps", rounded(r.analysed_fps, 10)},
        {"presented_fps", rounded(r.presented_fps, 10)},
        {"clients", {{"mjpeg", r.server.clients_mjpeg}, {"json", r.server.clients_json}}},
        {"stage_ms",
         {{"pre", stage(r.stages.pre)}, {"inf", stage(r.stages.inf)}, {"post", stage(r.stages.post)}}},
        {"frames_captured", r.counters.captured},
        {"frames_analysed", r.counters.analysed},
        {"frames_presented", r.counters.presented},
        {"frames_dropped", r.counters.dropped},
        {"detections_total", r.counters.detections},
        {"errors_total", r.counters.errors},
        {"plate_reads_total", r.counters.plate_reads},
        {"plates_read_total", r.counters.plates_read},
        {"events",
         {{"total", r.counters.events},
          {"dropped", r.counters.events_dropped},
          {"picture_errors", r.counters.event_picture_errors},
          {"broker", broker_link(r.counters.broker)}}},
        {"last_error", nullptr},
        {"previous_end", previous_end(r.previous_end)},
        {"restarts_total", r.previous_end.restarts},
        {"model", model(r)},
    };
    // The key already exists with null, so it keeps its place in the document and just its value
    // is replaced here.
    if (!r.last_error.text.empty())
        state["last_error"] = {{"text", r.last_error.text}, {"time", iso_time(r.last_error.when)}};
    // Texts from outside (an error, a directory) may hold any byte: replace what is not UTF-8.
    return state.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string metrics_text(const StatusReading& r) {
    std::string out;
    // Room set aside up front spares repeated regrowth while the lines are appended; a longer text
    // still fits.
    out.reserve(4096);
    counter(out, "lpd_cam_frames_captured_total", "Camera frames dequeued.", r.counters.captured);
    counter(out, "lpd_cam_frames_analysed_total", "Inference cycles completed.", r.counters.analysed);
    counter(out, "lpd_cam_frames_presented_total", "Annotated pictures published.",
            r.counters.presented);
    counter(out, "lpd_cam_frames_dropped_total", "Camera frames that no consumer took.",
            r.counters.dropped);
    counter(out, "lpd_cam_detections_total", "Plates detected over all inference cycles.",
            r.counters.detections);
    counter(out, "lpd_cam_errors_total", "Errors reported by the pipeline threads.",
            r.counters.errors);
    counter(out, "lpd_cam_plate_reads_total", "Plate crops read by the plate reader.",
            r.counters.plate_reads);
    counter(out, "lpd_cam_plates_read_total",
            "Plates whose text was read, counted as their tracks end.", r.counters.plates_read);
    counter(out, "lpd_cam_restarts_total",
            "Starts on this run directory after its first (restarts after an end).",
            r.previous_end.restarts);
    counter(out, "lpd_cam_events_total", "Detection events made (new, update, end).",
            r.counters.events);
    counter(out, "lpd_cam_events_dropped_total",
            "Detection events dropped, the oldest first, from a full queue.",
            r.counters.events_dropped);
    counter(out, "lpd_cam_event_picture_errors_total",
            "Event pictures that could not be written.", r.counters.event_picture_errors);
    family(out, "lpd_cam_broker_connected", "gauge",
           "1 while the MQTT broker is connected, 0 otherwise or without one.");
    // The comparison gives a bool, which becomes 1 or 0 of the type that selects the whole-number
    // overload. Both disconnected and off therefore read 0.
    sample(out, "lpd_cam_broker_connected", "",
           uint64_t{r.counters.broker == BrokerLink::connected});

    const char* sent = "lpd_cam_ws_messages_sent_total";
    family(out, sent, "counter", "WebSocket messages sent, by sub-protocol.");
    sample(out, sent, "{protocol=\"mjpeg\"}", r.server.sent_mjpeg);
    sample(out, sent, "{protocol=\"json\"}", r.server.sent_json);

    const char* clients = "lpd_cam_clients";
    family(out, clients, "gauge", "Open WebSocket connections, by sub-protocol.");
    // The client counts are int, which converts equally well to either overload's type; without
    // the cast the call would be ambiguous and not compile.
    sample(out, clients, "{protocol=\"mjpeg\"}", static_cast<uint64_t>(r.server.clients_mjpeg));
    sample(out, clients, "{protocol=\"json\"}", static_cast<uint64_t>(r.server.clients_json));

    char version[64];
    // The version travels as a label because a sample's value can only be a number.
    snprintf(version, sizeof version, "{version=\"%s\"}", r.version);
    family(out, "lpd_cam_build_info", "gauge", "The program's version; always 1.");
    sample(out, "lpd_cam_build_info", version, uint64_t{1});

    family(out, "lpd_cam_uptime_seconds", "gauge", "Seconds since start-up.");
    sample(out, "lpd_cam_uptime_seconds", "", r.uptime_s);

    // One family line for the three stages that follow, told apart by their stage label.
    family(out, "lpd_cam_stage_duration_seconds", "summary",
           "Stage times of the inference cycles; quantiles over the last minute.");
    stage_samples(out, "pre", r.stages.pre);
    stage_samples(out, "inf", r.stages.inf);
    stage_samples(out, "post", r.stages.post);
    return out;
}
