// Logging of the model runtime: LOG(INFO|WARNING|ERROR) write one line to the error stream,
// LOG(FATAL) and failed checks raise an Error carrying the message.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>

namespace tvm {
namespace runtime {

// The error object raised by the fatal-error path; what() is the message alone.
class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// Raised by LOG(FATAL) and the checks; keeps where it was raised.
class InternalError : public Error {
  public:
    InternalError(std::string file, int line, const std::string& message)
        : Error(message), file_(std::move(file)), line_(line) {}
    const std::string& file() const { return file_; }
    int line() const { return line_; }

  private:
    std::string file_;
    int line_;
};

namespace detail {

enum class LogLevel { kInfo, kWarning, kError };

// Collects one message and writes it, prefixed with time, file and line, when destroyed.
class LogMessage {
  public:
    LogMessage(const char* file, int line, LogLevel level);
    ~LogMessage();
    std::ostringstream& stream() { return stream_; }

  private:
    const char* file_;
    int line_;
    LogLevel level_;
    std::ostringstream stream_;
};

// Collects one message and raises InternalError with it when destroyed.
class LogFatal {
  public:
    LogFatal(const char* file, int line) : file_(file), line_(line) {}
    [[noreturn]] ~LogFatal() noexcept(false);
    std::ostringstream& stream() { return stream_; }

  private:
    const char* file_;
    int line_;
    std::ostringstream stream_;
};

}  // namespace detail
}  // namespace runtime
}  // namespace tvm

#define TVM_LOG_INFO \
    ::tvm::runtime::detail::LogMessage(__FILE__, __LINE__, ::tvm::runtime::detail::LogLevel::kInfo)
#define TVM_LOG_WARNING                                    \
    ::tvm::runtime::detail::LogMessage(__FILE__, __LINE__, \
                                       ::tvm::runtime::detail::LogLevel::kWarning)
#define TVM_LOG_ERROR \
    ::tvm::runtime::detail::LogMessage(__FILE__, __LINE__, ::tvm::runtime::detail::LogLevel::kError)
#define TVM_LOG_FATAL ::tvm::runtime::detail::LogFatal(__FILE__, __LINE__)

#define LOG(level) TVM_LOG_##level.stream()

#define ICHECK(condition) \
    if (!(condition)) LOG(FATAL) << "Check failed: (" #condition ") is false: "
#define CHECK(condition) ICHECK(condition)
#define ICHECK_LE(a, b) ICHECK((a) <= (b))
#define ICHECK_EQ(a, b) ICHECK((a) == (b))
