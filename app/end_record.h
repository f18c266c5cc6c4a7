// How the last run on this run directory ended, kept across restarts in logs/last_end.json so that
// the operators' pages show it after a service manager started the program again.
#pragma once

#include <chrono>
#include <string>

#include "io/pipeline_figures.h"

inline constexpr const char* END_RECORD_PATH = "logs/last_end.json";

// Reads the record the previous run left at `path` (none on a first start), then records this
// start without an end, so that a run that never records its end (killed, crashed, powered off)
// shows as such at the next start. A record that cannot be read or written is reported on
// standard error and never stops the program.
PreviousEnd begin_end_record(const std::string& path);

// Records this run's end: its time, exit status and reason. Returns false when it could not.
bool finish_end_record(const std::string& path, std::chrono::system_clock::time_point now,
                       int status, const std::string& reason);
