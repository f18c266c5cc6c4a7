#include "tvm/runtime/logging.h"

#include <ctime>
#include <iostream>

namespace tvm {
namespace runtime {
namespace detail {

namespace {

// The file's own name without its folders.
const char* BaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') base = p + 1;
    }
    return base;
}

}  // namespace

LogMessage::LogMessage(const char* file, int line, LogLevel level)
    : file_(file), line_(line), level_(level) {}

LogMessage::~LogMessage() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    const char* tag = level_ == LogLevel::kInfo      ? ""
                      : level_ == LogLevel::kWarning ? "Warning: "
                                                     : "Error: ";
    // One write per line so that lines of different threads do not interleave.
    std::string text = std::string("[") + clock + "] " + BaseName(file_) + ":" +
                       std::to_string(line_) + ": " + tag + stream_.str() + "\n";
    std::cerr << text << std::flush;
}

LogFatal::~LogFatal() noexcept(false) { throw InternalError(file_, line_, stream_.str()); }

}  // namespace detail
}  // namespace runtime
}  // namespace tvm
