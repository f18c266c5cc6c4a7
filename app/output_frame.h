// The presented frame's size: the picture object's output buffers, the JPEG frames that the image
// thread publishes and the size that the JSON document states all take it from here.
#pragma once

constexpr int output_frame_w = 1920;
constexpr int output_frame_h = 1080;
