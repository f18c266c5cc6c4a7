// One run of the application binary on the host board for the pipeline benchmark: a fresh run
// directory, a camera truth file, one WebSocket client per sub-protocol recording what arrives
// and when, and ENTER on standard input to end it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct PipelineRunOptions {
    std::string binary;   // the application
    std::string run_dir;  // holds lpd_cam, which the fresh run directory links
    double seconds = 20;  // measuring time after both clients receive, unless frames is set
    long frames = 0;      // when > 0: measure until this many camera frames were delivered
    bool keep = false;    // keep the run directory (log, truth file, console output)
    int pollers = 0;      // clients that ask for /state and /metrics, each ten times a second
    bool reader = true;   // link run_dir's plate_reader too, when it has one
    std::vector<std::pair<std::string, std::string>> env;  // more environment for the application
};

struct ReceivedFrame {
    int64_t time_us;  // CLOCK_MONOTONIC at reception
    size_t hash;      // of the JPEG bytes, to tell a new frame from a repeated one
    size_t size;
};

struct ReceivedText {
    int64_t time_us;
    std::string text;
};

struct PipelineRecord {
    bool started = false;                     // both clients connected and received a first message
    int exit_status = -1;                     // -1: killed after not ending in time
    int64_t window_start_us = 0;              // CLOCK_MONOTONIC: both clients receive
    int64_t window_end_us = 0;                // ENTER sent
    int64_t realtime_minus_monotonic_us = 0;  // to place the log's wall-clock stamps
    std::string dir;
    std::string log_text;
    std::string truth_text;
    std::string console_err;
    std::vector<ReceivedFrame> frames;
    std::vector<ReceivedText> documents;
    size_t poll_answers = 0;   // pages answered with 200 during the measuring time
    size_t poll_failures = 0;  // pages not answered, or with another status
};

int64_t monotonic_us();

PipelineRecord run_pipeline(const PipelineRunOptions& options);
