// The simulated USB cameras /dev/video<N>: V4L2 capture nodes that deliver 640x480 YUYV frames
// into queued DMABUF buffers (descriptors exported by the simulated allocator) at the chosen
// frame rate, 30 frames per second by default.
#pragma once

#include <cstdint>
#include <string>

#include "scenes/scene_size.h"

namespace hostboard {

constexpr uint32_t CAMERA_WIDTH = 640;
constexpr uint32_t CAMERA_HEIGHT = 480;
// The synthetic source renders its scenes at the camera's size.
static_assert(CAMERA_WIDTH == scenes::SCENE_WIDTH && CAMERA_HEIGHT == scenes::SCENE_HEIGHT);
constexpr uint32_t CAMERA_BYTES_PER_LINE = CAMERA_WIDTH * 2;
constexpr uint32_t CAMERA_FRAME_BYTES = CAMERA_BYTES_PER_LINE * CAMERA_HEIGHT;
constexpr uint32_t CAMERA_MAX_BUFFERS = 32;
// Frame rates the cameras offer; a request is answered with the nearest.
constexpr uint32_t CAMERA_FRAME_RATES[] = {30, 15, 10, 5};

// Name of a camera request code as HOSTBOARD_FAULTS spells it, or nullptr when unknown.
const char* uvc_request_name(unsigned long request);

// errno with which the named camera request must fail now, 0 when it must not.
int camera_request_fault(const std::string& request_name);

// Test control: the next `times` issues of the named camera request fail with `err` (for
// example EINTR), before any fault of HOSTBOARD_FAULTS is looked at.
void fail_camera_request_times(const std::string& request_name, int err, int times);

}  // namespace hostboard
