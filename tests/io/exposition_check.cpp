/*
 * Reads a metrics page line by line, recognises each line as HELP, TYPE or sample by a regular
 * expression, and collects types and values in one result. The first broken rule ends the reading:
 * the result then carries the message with line number and text, and whatever was collected before
 * it. A sample is accepted only after the TYPE of its family, and the lines of a family have to
 * stand together.
 */
#include "exposition_check.h"

#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

namespace {

const std::regex help_line(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) (.*))");
const std::regex type_line(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
// name, optional {label="value",...}, one blank, a float value (Go's ParseFloat forms).
const std::regex sample_line(
    R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(?:[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*",?)*\})? ([^ ]+))");

// The family a sample belongs to: summaries and histograms add suffixes to the family's name.
std::string family_of(const std::string& name, const std::map<std::string, std::string>& types) {
    // The full name goes first, so a gauge "x_count" with its own TYPE is not taken for a part of
    // "x".
    if (types.count(name)) return name;
    for (const char* suffix : {"_sum", "_count", "_bucket"}) {
        const std::string s = suffix;
        if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
            const std::string base = name.substr(0, name.size() - s.size());
            const auto type = types.find(base);
            // A suffix counts only for these types: "x_sum" after a counter "x" belongs to no
            // family.
            if (type != types.end() && (type->second == "summary" || type->second == "histogram"))
                return base;
        }
    }
    return "";
}

}  // namespace

Exposition check_exposition(const std::string& text) {
    Exposition page;
    // Checked beforehand because getline also returns a last line that has no line feed.
    if (text.empty() || text.back() != '\n') {
        page.error = "the page does not end with a line feed";
        return page;
    }
    std::istringstream lines(text);
    std::string line, current;   // the family whose lines are being read
    std::set<std::string> done;  // families already left: their lines must not come back
    int number = 0;
    auto fail = [&](const std::string& why) {
        page.error = "line " + std::to_string(number) + ": " + why + ": " + line;
        return page;
    };
    // For the families a, b, a the third call finds a among the finished ones and returns false.
    auto enter = [&](const std::string& family) {
        if (family == current) return true;
        if (done.count(family)) return false;
        if (!current.empty()) done.insert(current);
        current = family;
        return true;
    };
    while (std::getline(lines, line)) {
        ++number;
        std::smatch m;
        if (std::regex_match(line, m, help_line)) {
            if (!enter(m[1])) return fail("family split");
        } else if (std::regex_match(line, m, type_line)) {
            if (!enter(m[1])) return fail("family split");
            if (page.types.count(m[1])) return fail("second TYPE");
            page.types[m[1]] = m[2];
        } else if (std::regex_match(line, m, sample_line)) {
            const std::string family = family_of(m[1], page.types);
            if (family.empty()) return fail("sample before its TYPE");
            if (!enter(family)) return fail("family split");
            const std::string value = m[3];
            char* end = nullptr;
            const double v = std::strtod(value.c_str(), &end);
            // The whole text must be used up: "12x" stops at the x and is refused.
            if (end == value.c_str() || *end != '\0') return fail("not a number");
            // Labels are compared as written, so the same labels in another order make another
            // key.
            const std::string key = m[1].str() + m[2].str();
            if (page.values.count(key)) return fail("repeated sample");
            page.values[key] = v;
        } else {
            // Empty lines and other comments end up here too.
            return fail("not a HELP, TYPE or sample line");
        }
    }
    return page;
}
