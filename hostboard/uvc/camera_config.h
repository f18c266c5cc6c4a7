// Configuration of the simulated camera nodes: HOSTBOARD_CAMERAS lists them as comma-separated
// "N:driver[:source]" entries (node /dev/videoN, the driver name its capability query reports,
// and the frame source: "synthetic", "file=PATH" or "dir=PATH"); HOSTBOARD_SEED seeds the
// synthetic scene and HOSTBOARD_TRUTH names the file that receives, per delivered frame, one JSON
// line with its sequence number, plate boxes, time stamp and delivery time (CLOCK_MONOTONIC
// microseconds).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostboard {

constexpr const char* DEFAULT_CAMERAS = "0:uvcvideo:synthetic";
constexpr int MAX_CAMERA_NODE = 63;
constexpr uint64_t DEFAULT_SEED = 1;

struct CameraNodeConfig {
    int number;          // /dev/video<number>
    std::string driver;  // at most 15 characters, as the capability record holds
    std::string source;
};

// Parses the node list; malformed entries are described in `errors` and left out.
std::vector<CameraNodeConfig> parse_camera_config(const std::string& text,
                                                  std::vector<std::string>& errors);

// HOSTBOARD_SEED, or the fixed default when unset or not a number.
uint64_t camera_seed();

}  // namespace hostboard
