// The latest frame's detection list, shared between the inference and the image thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "postproc/box.h"
#include "postproc/plate_tracker.h"

// Label texts indexed by class id: the single entry "License plate". Only read after start-up.
extern std::vector<std::string> label_file_map;

// Latest frame's detections, suppressed entries (prob 0) included. Guarded by mtx: readers
// copy it under the lock and skip entries whose prob is 0.
extern std::vector<detection> det;
extern std::mutex mtx;
// Each entry's track and read text, parallel to det and replaced with it under mtx.
extern std::vector<PlateLabel> det_labels;

// The tracks of the detected plates; used by the inference thread only.
extern PlateTracker plate_tracks;
