// A BGRA frame coded by libjpeg-turbo in one go, the yardstick of the tiled encoder's bytes.
#pragma once

#include <cstdint>
#include <vector>

using Frame = std::vector<uint8_t>;

// 4:2:0, quality 80, one restart interval per tile_w / 16 MCUs.
std::vector<uint8_t> whole_frame_jpeg(const Frame& bgra, int width, int height, int tile_w);
