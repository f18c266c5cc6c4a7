// The camera picture's and the presented frame's sizes that the picture tests work at.
#pragma once

inline constexpr int kCamW = 640, kCamH = 480, kOutW = 1920, kOutH = 1080;
