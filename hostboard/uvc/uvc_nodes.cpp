// Installation of the configured camera nodes, and the camera requests' fault controls.
#include <linux/videodev2.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "hostboard/faults.h"
#include "hostboard/nodes.h"
#include "hostboard/uvc/camera_config.h"
#include "hostboard/uvc/uvc_camera.h"
#include "hostboard/uvc/uvc_handle.h"

namespace hostboard {
namespace {

// An entry exists only while remaining is above 0; the last failure erases it.
struct CountedFault {
    int err;
    int remaining;
};

std::mutex counted_mutex;
std::map<std::string, CountedFault> counted_faults;

}  // namespace

// Also decides which requests exist at all: UvcHandle::ioctl() answers ENOTTY on nullptr, before
// it looks for faults or at the argument.
const char* uvc_request_name(unsigned long request) {
    switch (request) {
        case VIDIOC_QUERYCAP:
            return "VIDIOC_QUERYCAP";
        case VIDIOC_S_FMT:
            return "VIDIOC_S_FMT";
        case VIDIOC_G_FMT:
            return "VIDIOC_G_FMT";
        case VIDIOC_S_PARM:
            return "VIDIOC_S_PARM";
        case VIDIOC_G_PARM:
            return "VIDIOC_G_PARM";
        case VIDIOC_REQBUFS:
            return "VIDIOC_REQBUFS";
        case VIDIOC_QUERYBUF:
            return "VIDIOC_QUERYBUF";
        case VIDIOC_QBUF:
            return "VIDIOC_QBUF";
        case VIDIOC_DQBUF:
            return "VIDIOC_DQBUF";
        case VIDIOC_STREAMON:
            return "VIDIOC_STREAMON";
        case VIDIOC_STREAMOFF:
            return "VIDIOC_STREAMOFF";
        default:
            return nullptr;
    }
}

int camera_request_fault(const std::string& request_name) {
    {
        std::lock_guard lock(counted_mutex);
        const auto it = counted_faults.find(request_name);
        if (it != counted_faults.end()) {
            const int err = it->second.err;
            // With times 2, the first call leaves 1 and the second reaches 0 and erases the entry;
            // both return err. The third call falls through to request_fault(), which runs after
            // counted_mutex is released.
            if (--it->second.remaining <= 0) counted_faults.erase(it);
            return err;
        }
    }
    return request_fault(request_name);
}

void fail_camera_request_times(const std::string& request_name, int err, int times) {
    std::lock_guard lock(counted_mutex);
    // An err of 0 or a count below 1 cancels a pending fault. Otherwise the new entry replaces the
    // old one, and the counts are not added up.
    if (err == 0 || times <= 0) {
        counted_faults.erase(request_name);
    } else {
        counted_faults[request_name] = CountedFault{err, times};
    }
}

void install_camera_nodes() {
    const char* setting = std::getenv("HOSTBOARD_CAMERAS");
    std::vector<std::string> errors;
    // The default applies only when the variable is unset; an empty value is parsed as it stands.
    // Errors are printed, and the nodes that were parsed are still installed.
    const auto nodes = parse_camera_config(setting != nullptr ? setting : DEFAULT_CAMERAS, errors);
    for (const std::string& error : errors)
        std::fprintf(stderr, "hostboard: HOSTBOARD_CAMERAS: %s\n", error.c_str());
    for (const CameraNodeConfig& config : nodes) {
        // Made once per node, outside the factory, and captured by value, so the handles of one
        // node share its frame rate and queue owner.
        auto state = std::make_shared<CameraNodeState>();
        register_node("/dev/video" + std::to_string(config.number),
                      [config, state](Readiness readiness) {
                          return std::make_unique<UvcHandle>(config, state, readiness);
                      });
    }
}

}  // namespace hostboard
