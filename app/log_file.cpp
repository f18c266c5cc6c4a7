/*
 * Derives the log path from the start time, then opens a file sink on it and installs the logger
 * as the process default, so that the free spdlog calls elsewhere write to this file.
 */
#include "app/log_file.h"

#include <spdlog/details/registry.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <mutex>

std::string log_file_name(time_t start) {
    tm local{};
    localtime_r(&start, &local);
    char time_text[64];
    strftime(time_text, sizeof time_text, "%Y-%m-%d_%H-%M-%S", &local);
    char name[128];
    snprintf(name, sizeof name, "logs/%s_app_yolov6_cam.log", time_text);
    return name;
}

std::shared_ptr<spdlog::logger> open_log_file(const std::string& path) {
    try {
        // Appending, so that two starts within the same second share one file.
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink<std::mutex>>(path, false);
        auto logger = std::make_shared<spdlog::logger>("logger", std::move(sink));
        // Applies the registry's global settings, such as level and pattern, to the hand-built
        // logger, which its constructor does not do.
        spdlog::details::registry::instance().initialize_logger(logger);
        spdlog::set_default_logger(logger);
        return logger;
    } catch (const spdlog::spdlog_ex& error) {
        fprintf(stderr, "[ERROR] Failed to open log file %s: %s\n", path.c_str(), error.what());
        return nullptr;
    }
}
