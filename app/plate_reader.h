// The plate reader: a second model directory, run by a second instance of the model runtime
// wrapper, that reads a plate's characters from its crop of the camera picture. Optional: without
// its directory the application runs without reading plates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "postproc/box.h"
#include "postproc/ctc_decode.h"
#include "runtime/KeloKpxRuntimeWrapper.h"

class PlateReader {
  public:
    // Output of the reader: 37 classes over 2 rows of 32 steps.
    static constexpr int OUTPUT_ROWS = 2;
    static constexpr int OUTPUT_STEPS = 32;

    // 0 when the model of `dir` is loaded and has the reader's input and output; 1 when `dir`
    // does not exist (plates are not read); -1 after an "[ERROR] " line on standard error when
    // it exists but cannot be used.
    int8_t load(const std::string& dir);
    bool loaded() const { return loaded_; }
    // Reads the plate of `box` (centre and size, camera pixels) in a 640x480 YUYV picture; an
    // empty reading when the box lies outside it. Model runtime errors pass to the caller.
    PlateReading read(const uint8_t* yuyv, const Box& box);
    // Cuts the reader's crop of `box` from a 640x480 YUYV picture into `crop` (128 * 32 floats);
    // false, with nothing written, when the box lies outside it.
    static bool cut(const uint8_t* yuyv, const Box& box, float* crop);
    // Reads a crop as cut() cuts it. Model runtime errors pass to the caller.
    PlateReading read_crop(const float* crop);

  private:
    KeloKpxRuntimeWrapper runtime_;
    std::vector<float> input_;
    bool loaded_ = false;
};
