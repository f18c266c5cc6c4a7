// The process's log file: logs/<start time>_app_yolov6_cam.log, appended to, written through the
// logging library's default logger "logger" and never shown on the console.
#pragma once

#include <spdlog/logger.h>

#include <ctime>
#include <memory>
#include <string>

// File name for a start at `start` (local time, whole seconds).
std::string log_file_name(time_t start);

// Creates the logger on `path` and makes it the default logger. On failure (the logs directory
// cannot be created, the file cannot be written) writes an error line and returns null.
std::shared_ptr<spdlog::logger> open_log_file(const std::string& path);
