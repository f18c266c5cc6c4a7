// Directory names of the compiled model and of its pre-processing object set, relative to the
// working directory. Every module that includes this header holds its own copy.
#pragma once

#include <string>

static const std::string model_dir = "lpd_cam";
static const std::string pre_dir = model_dir + "/preprocess";
// The plate reader's model directory; optional.
static const std::string reader_dir = "plate_reader";
