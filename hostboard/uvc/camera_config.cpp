/*
 * Turns the camera list into node configurations and reads the scene seed from the environment.
 * Entries are checked one by one, so a bad entry adds an error while the others are still used. A
 * bad seed silently gives the default.
 */
#include "hostboard/uvc/camera_config.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace hostboard {

std::vector<CameraNodeConfig> parse_camera_config(const std::string& text,
                                                  std::vector<std::string>& errors) {
    std::vector<CameraNodeConfig> nodes;
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        if (item.empty()) continue;
        // The source comes last and may itself hold ':' (a path).
        const auto first = item.find(':');
        // Only the first two colons split the entry: "2:uvcvideo:file=/a:b" gives "2", "uvcvideo"
        // and "file=/a:b". Without a second colon the source is synthetic.
        const auto second = first == std::string::npos ? first : item.find(':', first + 1);
        const std::string number = item.substr(0, first);
        const std::string driver =
            first == std::string::npos
                ? ""
                : item.substr(first + 1, second == std::string::npos ? second : second - first - 1);
        const std::string source =
            second == std::string::npos ? "synthetic" : item.substr(second + 1);
        char* end = nullptr;
        const long n = std::strtol(number.c_str(), &end, 10);
        // strtol accepts empty text as 0, hence the separate test; for "3x" the end pointer stops
        // at 'x'. A number too large for long becomes LONG_MAX and fails the upper limit.
        if (number.empty() || *end != '\0' || n < 0 || n > MAX_CAMERA_NODE) {
            errors.push_back("\"" + item + "\": the node number must be 0 to " +
                             std::to_string(MAX_CAMERA_NODE));
        } else if (driver.empty() || driver.size() > 15) {
            // The size tests demand at least one character of path after the prefix.
            errors.push_back("\"" + item + "\": the driver name must have 1 to 15 characters");
        } else if (source != "synthetic" && !(source.rfind("file=", 0) == 0 && source.size() > 5) &&
                   !(source.rfind("dir=", 0) == 0 && source.size() > 4)) {
            errors.push_back("\"" + item +
                             "\": the source must be synthetic, file=PATH or dir=PATH");
        } else {
            nodes.push_back(CameraNodeConfig{static_cast<int>(n), driver, source});
        }
    }
    return nodes;
}

uint64_t camera_seed() {
    const char* text = std::getenv("HOSTBOARD_SEED");
    if (text == nullptr || *text == '\0') return DEFAULT_SEED;
    char* end = nullptr;
    // strtoull reports overflow through errno but never clears it, so an older error would
    // otherwise reject a good seed.
    errno = 0;
    const unsigned long long seed = std::strtoull(text, &end, 10);
    return (*end != '\0' || errno != 0) ? DEFAULT_SEED : seed;
}

}  // namespace hostboard
