/*
 * Loads a recognition model, checks its shapes once, and turns a box of a YUYV picture into a
 * decoded reading. load() must return 0 before a read, since it sizes the crop buffer. read() cuts
 * into that buffer and passes it to read_crop(), which runs the model and decodes its scores.
 */
#include "app/plate_reader.h"

#include <sys/stat.h>

#include <cstdio>
#include <exception>

#include "io/plate_crop.h"

namespace {

constexpr int CAMERA_W = 640, CAMERA_H = 480;

bool refuse(const std::string& message) {
    fprintf(stderr, "[ERROR] %s\n", message.c_str());
    return false;
}

// The shapes that the application's crops and decoding rely on.
bool check_shapes(KeloKpxRuntimeWrapper& runtime, const std::string& dir) {
    const std::vector<int64_t> input = runtime.GetInputShape(0);
    if (runtime.GetInputDataType(0) != 0 ||
        input != std::vector<int64_t>{1, 1, READER_INPUT_H, READER_INPUT_W})
        return refuse("The plate reader model in " + dir +
                      " does not take one 1x1x32x128 32-bit float input.");
    if (runtime.GetNumOutput() != 1)
        return refuse("The plate reader model in " + dir + " does not have exactly one output.");
    const auto [type, data, count] = runtime.GetOutput(0);
    // The product is 37 * 2 * 32 = 2368 scores; read_crop() decodes that many without looking at
    // the count again.
    if (type != 0 || data == nullptr ||
        count != int64_t{READER_CLASSES} * PlateReader::OUTPUT_ROWS * PlateReader::OUTPUT_STEPS)
        return refuse("The plate reader model in " + dir +
                      " does not give 37x2x32 32-bit float scores.");
    return true;
}

}  // namespace

int8_t PlateReader::load(const std::string& dir) {
    loaded_ = false;
    struct stat info {};
    // Every stat failure counts as an absent directory, so no error line is written.
    if (stat(dir.c_str(), &info) != 0) return 1;
    // On the CPU: the accelerator's memory belongs to the detector.
    if (!runtime_.LoadModel(dir, uint32_t{0})) {
        refuse("Failed to load the plate reader model from " + dir + ".");
        return -1;
    }
    try {
        if (!check_shapes(runtime_, dir)) return -1;
    } catch (const std::exception& error) {
        refuse("The plate reader model in " + dir + " cannot be used: " + error.what());
        return -1;
    }
    input_.assign(static_cast<size_t>(READER_INPUT_W) * READER_INPUT_H, 0.0f);
    loaded_ = true;
    return 0;
}

bool PlateReader::cut(const uint8_t* yuyv, const Box& box, float* crop) {
    return plate_crop(yuyv, CAMERA_W, CAMERA_H, box, crop);
}

PlateReading PlateReader::read(const uint8_t* yuyv, const Box& box) {
    // The crop lands in the member buffer, so two threads must not call read() on one object at
    // once.
    if (!cut(yuyv, box, input_.data())) return {};
    return read_crop(input_.data());
}

PlateReading PlateReader::read_crop(const float* crop) {
    runtime_.SetInput<float>(0, crop);
    runtime_.Run();
    const auto [type, data, count] = runtime_.GetOutput(0);
    (void)type;
    (void)count;
    // Both rows are decoded as one sequence of 2 * 32 = 64 steps.
    return ctc_greedy_decode(static_cast<const float*>(data), READER_CLASSES,
                             OUTPUT_ROWS * OUTPUT_STEPS);
}
