// Checks a metrics page against the rules of the text exposition format (version 0.0.4) and reads
// its samples, so that tests can ask for values by name and labels.
#pragma once

#include <map>
#include <string>

struct Exposition {
    std::string error;                     // empty when the page follows the rules
    std::map<std::string, double> values;  // "name{labels}" as written (no labels: "name")
    std::map<std::string, std::string> types;  // family name to its TYPE
};

Exposition check_exposition(const std::string& text);
