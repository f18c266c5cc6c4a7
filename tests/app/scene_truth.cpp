/*
 * Turns the truth file's lines and the documents' box lists into the same box type and compares
 * them. Both sources go through one JSON reader, so their boxes can be measured against each
 * other. Pairing rests on the overlap ratio of two boxes, computed from centres and sizes.
 */
#include "tests/app/scene_truth.h"

#include <algorithm>
#include <sstream>

using nlohmann::json;

std::vector<PlateBox> boxes_of(const json& list) {
    std::vector<PlateBox> boxes;
    for (const json& b : list)
        boxes.push_back({b.at("x").get<float>(), b.at("y").get<float>(), b.at("w").get<float>(),
                         b.at("h").get<float>(), b.value("text", std::string()),
                         b.value("track", uint64_t{0})});
    return boxes;
}

std::vector<TruthFrame> parse_truth(const std::string& text) {
    std::vector<TruthFrame> frames;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // With exceptions off, a line that does not parse, such as one cut short, comes back as
        // discarded.
        const json entry = json::parse(line, nullptr, false);
        if (entry.is_discarded() || !entry.contains("timestamp_us")) continue;
        frames.push_back({entry.at("sequence").get<uint64_t>(),
                          entry.at("timestamp_us").get<int64_t>(),
                          entry.value("delivered_us", entry.at("timestamp_us").get<int64_t>()),
                          boxes_of(entry.at("plates"))});
    }
    return frames;
}

float iou(const PlateBox& a, const PlateBox& b) {
    const float left = std::max(a.x - a.w / 2, b.x - b.w / 2);
    const float right = std::min(a.x + a.w / 2, b.x + b.w / 2);
    const float top = std::max(a.y - a.h / 2, b.y - b.h / 2);
    const float bottom = std::min(a.y + a.h / 2, b.y + b.h / 2);
    // Boxes that are apart give a negative extent, cut to 0. Two 10 by 10 boxes with centres 5
    // apart in x overlap by 5 * 10 = 50, and 50 / (200 - 50) is about 0.33.
    const float overlap = std::max(0.0f, right - left) * std::max(0.0f, bottom - top);
    const float both = a.w * a.h + b.w * b.h - overlap;
    return both > 0 ? overlap / both : 0.0f;
}

bool same_boxes(const std::vector<PlateBox>& a, const std::vector<PlateBox>& b) {
    // Lists of different length are unequal. Text and track are not compared, so a new reading on
    // unmoved boxes still counts as the same.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const PlateBox& p, const PlateBox& q) {
                          return p.x == q.x && p.y == q.y && p.w == q.w && p.h == q.h;
                      });
}

std::vector<float> paired_overlaps(const std::vector<PlateBox>& boxes,
                                   const std::vector<PlateBox>& plates) {
    struct Pair {
        float overlap;
        size_t box, plate;
    };
    std::vector<Pair> pairs;
    for (size_t i = 0; i < boxes.size(); ++i)
        for (size_t j = 0; j < plates.size(); ++j) pairs.push_back({iou(boxes[i], plates[j]), i, j});
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Pair& a, const Pair& b) { return a.overlap > b.overlap; });
    std::vector<bool> box_used(boxes.size()), plate_used(plates.size());
    std::vector<float> overlaps;
    // With overlaps of 0.8 and 0.7 for box 0 and 0.6 and 0 for box 1, box 0 takes plate 0 and box
    // 1 is left with plate 1: the result is 0.8, 0. Pairs without overlap are kept, so the length
    // is that of the shorter list.
    for (const Pair& p : pairs) {
        if (box_used[p.box] || plate_used[p.plate]) continue;
        box_used[p.box] = plate_used[p.plate] = true;
        overlaps.push_back(p.overlap);
    }
    return overlaps;
}
