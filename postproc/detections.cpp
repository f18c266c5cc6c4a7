/*
 * Defines the detection results guarded by mtx, the label texts and the tracker.
 */
#include "postproc/detections.h"

std::vector<std::string> label_file_map = {"License plate"};

std::vector<detection> det;
std::mutex mtx;
std::vector<PlateLabel> det_labels;

PlateTracker plate_tracks;
