// The operators' documents: the state as JSON and the metrics in the text exposition format
// (version 0.0.4), built from one reading of the running figures.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "io/pipeline_figures.h"

// The WebSocket server's own figures, by sub-protocol.
struct ServerFigures {
    int clients_mjpeg = 0;
    int clients_json = 0;
    uint64_t sent_mjpeg = 0;
    uint64_t sent_json = 0;
};

struct StatusReading {
    const char* version = "";
    double uptime_s = 0;
    double camera_fps = 0;
    double analysed_fps = 0;
    double presented_fps = 0;
    RunCounters counters;
    StageSummary stages;
    LastError last_error;
    PreviousEnd previous_end;
    std::string model_directory;
    std::vector<int64_t> input_shape;  // as the model declares it, e.g. 1, 3, 640, 640
    ServerFigures server;
};

std::string state_document(const StatusReading& reading);
std::string metrics_text(const StatusReading& reading);
