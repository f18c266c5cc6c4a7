// Publishing of the presented frames: each frame is encoded as JPEG and handed with the detection
// document to the WebSocket server, and counted as presented. A frame that does not encode is
// counted as an error instead and the server keeps the last good frame, so the stream and the
// snapshot go on showing it; the log says so the first time. The document goes out either way.
#pragma once

#include <string>
#include <vector>

#include "io/jpeg_encoder.h"
#include "io/picture_planes.h"

class RunStats;
class WSServer;

class FramePublisher {
  public:
    // Frames of width x height pixels, published on server and counted in stats.
    FramePublisher(int width, int height, WSServer& server, RunStats& stats);
    FramePublisher(const FramePublisher&) = delete;
    FramePublisher& operator=(const FramePublisher&) = delete;

    // False when the frame did not encode.
    bool publish(const FrameToEncode& frame, const std::string& document);

  private:
    JpegEncoder encoder_;  // keeps its compressor and buffers across frames
    std::vector<unsigned char> jpeg_;  // and this its memory
    WSServer& server_;
    RunStats& stats_;
    bool failure_logged_ = false;
};
