#pragma once

#include <string>
#include <vector>

#include "postproc/detections.h"

// The JSON document of one presented frame: the live entries of `list` (prob not 0.0) and the
// three stage times in their display rounding, numbers in the classic locale's default format.
std::string json_document(const std::vector<detection>& list, double pre, double inf, double post);
