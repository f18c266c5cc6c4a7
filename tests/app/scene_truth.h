// The simulated camera's truth file (one JSON line per delivered frame: its sequence number,
// time stamps and plate boxes) and how detected boxes are paired with a frame's plates.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

struct PlateBox {
    float x, y, w, h;   // centre and size in camera pixels
    std::string text;   // the plate's registration (truth) or read text (document), when given
    uint64_t track = 0;  // a document box's track
};

struct TruthFrame {
    uint64_t sequence;
    int64_t timestamp_us;  // the buffer's time stamp, CLOCK_MONOTONIC
    int64_t delivered_us;  // ready to be dequeued, CLOCK_MONOTONIC
    std::vector<PlateBox> plates;
};

// Lines without a time stamp (a host board without it) or that do not parse are left out.
std::vector<TruthFrame> parse_truth(const std::string& text);

// A JSON list of {"x","y","w","h"} objects, as in the truth file and the detection document,
// with their "text" and "track" when present.
std::vector<PlateBox> boxes_of(const nlohmann::json& list);

float iou(const PlateBox& a, const PlateBox& b);

// The same boxes, value for value, in the same order.
bool same_boxes(const std::vector<PlateBox>& a, const std::vector<PlateBox>& b);

// Boxes paired with plates greedily, the largest overlap first, each used at most once: the
// overlap of every pair, largest first.
std::vector<float> paired_overlaps(const std::vector<PlateBox>& boxes,
                                   const std::vector<PlateBox>& plates);
