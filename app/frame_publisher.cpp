/*
 * Encodes each presented picture into a reused buffer and passes it to the server along with its
 * document. The encoder, jpeg_ and failure_logged_ carry over between calls without a lock, so
 * calls on one object must not overlap.
 */
#include "app/frame_publisher.h"

#include <spdlog/spdlog.h>

#include "io/run_stats.h"
#include "io/ws_server.h"

namespace {

constexpr int stream_jpeg_quality = 80;
constexpr const char* encoding_failed = "Failed to encode the presented picture as JPEG.";

}  // namespace

FramePublisher::FramePublisher(int width, int height, WSServer& server, RunStats& stats)
    : encoder_(width, height, stream_jpeg_quality, kJpegTileW), server_(server), stats_(stats) {}

bool FramePublisher::publish(const FrameToEncode& frame, const std::string& document) {
    const bool encoded = encoder_.encode(frame, jpeg_);
    if (encoded) {
        server_.setFrame(jpeg_);
        stats_.framePresented();
    } else {
        // The empty result is not handed on: it would stop the stream and take the snapshot away.
        stats_.error(encoding_failed);
        if (!failure_logged_) {
            spdlog::error(
                "{} The last good picture stays published; every such failure is "
                "counted as an error.",
                encoding_failed);
            // Never reset, so a later failure after a recovery is counted but not logged.
            failure_logged_ = true;
        }
    }
    // After a failed encode, this newer document accompanies an older picture.
    server_.setJSON(document);
    return encoded;
}
