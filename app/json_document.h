#pragma once

#include <string>
#include <vector>

#include "postproc/detections.h"

// The JSON document of one presented frame: the live entries of `list` (prob not 0.0) and the
// three stage times in their display rounding, numbers in the classic locale's default format.
// When `labels` is parallel to `list`, each box also carries its track and, once read, its text
// and the text's probability.
std::string json_document(const std::vector<detection>& list,
                          const std::vector<PlateLabel>& labels, double pre, double inf,
                          double post);
