// Frame hand-over from the capture thread to its two consumers. Each flag says whether its
// consumer holds a frame; the capture thread sets it after filling the buffer (release), the
// consumer clears it when done (release), and every test of it is an acquire load.
#pragma once

#include <atomic>
#include <cstdint>

// True while a frame in the camera's kpxai_buf waits for or is under pre-processing and model run.
extern std::atomic<bool> inference_start;
// True while a camera picture in img waits for or is under presentation.
extern std::atomic<bool> img_obj_ready;
// Physical address of the camera's kpxai_buf, written by the capture thread before its first
// release store of inference_start.
extern uint64_t capture_address;
// CPU mapping of the same buffer (640x480 YUYV in its first bytes), written with capture_address.
extern const uint8_t* capture_picture;
