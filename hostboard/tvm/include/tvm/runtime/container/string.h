// String: immutable text as the runtime returns it (reports, names); converts to std::string
// and writes to a stream.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <utility>

namespace tvm {
namespace runtime {

class String {
  public:
    String() = default;
    // Implicit, so that a std::string or a literal stands for a String.
    String(std::string text) : text_(std::move(text)) {}
    String(const char* text) : text_(text) {}

    const char* c_str() const { return text_.c_str(); }
    const char* data() const { return text_.data(); }
    size_t size() const { return text_.size(); }
    bool empty() const { return text_.empty(); }
    operator std::string() const { return text_; }

    friend bool operator==(const String& a, const String& b) { return a.text_ == b.text_; }
    friend std::ostream& operator<<(std::ostream& out, const String& s) { return out << s.text_; }

  private:
    std::string text_;
};

}  // namespace runtime
}  // namespace tvm
