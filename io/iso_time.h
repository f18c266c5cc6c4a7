// Times as the operators' pages and the log write them.
#pragma once

#include <chrono>
#include <string>

// UTC time in ISO 8601 with milliseconds, e.g. 2026-12-17T05:00:00.123Z.
std::string iso_time(std::chrono::system_clock::time_point when);
