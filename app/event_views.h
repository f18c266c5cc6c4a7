// The two pictures of an event, as JPEG: the best crop (the plate with a margin, from the camera
// picture) and the camera picture annotated with the track's box, id and text.
#pragma once

#include <cstdint>
#include <vector>

#include "app/track_events.h"

// Margin around the plate, as a share of its width (each side) and of its height.
constexpr double VIEW_MARGIN_X = 0.25;
constexpr double VIEW_MARGIN_Y = 0.5;

// From event.picture (640x480 YUYV), which must be set. False when a picture does not encode or
// the box lies outside the picture.
bool event_views(const TrackEvent& event, std::vector<uint8_t>& crop, std::vector<uint8_t>& frame);
