// One run of the complete application on the simulated camera's moving scene: the camera's truth
// file, and a "json" client that keeps every document with its arrival time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/app/process_runner.h"
#include "tests/app/scene_truth.h"

struct SceneDocument {
    int64_t time_us;  // arrival, CLOCK_MONOTONIC as the truth file's time stamps
    std::vector<PlateBox> boxes;
};

struct SceneRun {
    bool connected = false;       // the client reached the server
    size_t other_messages = 0;    // messages other than text before the server's Close
    std::vector<SceneDocument> documents;
    ProcessResult result;
    std::vector<TruthFrame> frames;  // of the truth file
    std::string log;                 // the log file's text
};

// Runs the application in a fresh run directory (with the build's plate_reader/ beside lpd_cam/
// when `with_reader`) and sends ENTER after `enter_after`.
SceneRun run_scene(std::chrono::seconds enter_after, bool with_reader);
