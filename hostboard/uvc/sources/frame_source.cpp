/*
 * Chooses the frame source by the prefix of its description and passes on the rest as the path, so
 * "file=a.mp4" opens "a.mp4"; the seed matters to the synthetic source alone.
 */
#include "hostboard/uvc/sources/frame_source.h"

namespace hostboard {

std::unique_ptr<FrameSource> make_frame_source(const std::string& source, uint64_t seed,
                                               std::string& error) {
    if (source == "synthetic") return make_synthetic_source(seed);
    if (source.rfind("file=", 0) == 0) return make_video_file_source(source.substr(5), error);
    if (source.rfind("dir=", 0) == 0) return make_picture_folder_source(source.substr(4), error);
    error = "unknown frame source \"" + source + "\" (synthetic, file=PATH or dir=PATH)";
    return nullptr;
}

}  // namespace hostboard
