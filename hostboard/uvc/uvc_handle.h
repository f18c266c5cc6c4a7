// One open of a simulated camera node: the V4L2 requests of a UVC capture device with DMABUF
// buffers, and the producer thread that fills queued buffers while streaming.
#pragma once

#include <linux/videodev2.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hostboard/device_node.h"
#include "hostboard/hpal/hpal_pool.h"
#include "hostboard/uvc/camera_config.h"
#include "hostboard/uvc/sources/frame_source.h"

namespace hostboard {

// What the opens of one node share, as a V4L2 device does: the frame rate, and which open owns
// the buffer queue (the first to request buffers, until it frees them or closes).
struct CameraNodeState {
    std::mutex mutex;
    const void* queue_owner = nullptr;
    bool streaming = false;
    uint32_t frame_rate = 30;
};

class UvcHandle : public DeviceHandle {
  public:
    UvcHandle(const CameraNodeConfig& config, std::shared_ptr<CameraNodeState> node,
              Readiness readiness);
    ~UvcHandle() override;
    int ioctl(unsigned long request, void* arg) override;

  private:
    enum class BufferState { Dequeued, Queued, Active, Done };
    struct CaptureBuffer {
        BufferState state = BufferState::Dequeued;
        int fd = 0;  // the DMABUF descriptor given when it was last queued
        DmabufInfo dmabuf{};
        uint32_t length = 0;
        uint32_t bytesused = 0;
        uint32_t sequence = 0;
        uint32_t flags = 0;
        timeval timestamp{};
    };

    int query_capability(v4l2_capability& cap);
    int set_format(v4l2_format& format);
    int get_format(v4l2_format& format);
    int set_frame_rate(v4l2_streamparm& parm);
    int get_frame_rate(v4l2_streamparm& parm);
    int request_buffers(v4l2_requestbuffers& req);
    int query_buffer(v4l2_buffer& buf);
    int queue_buffer(v4l2_buffer& buf);
    int dequeue_buffer(v4l2_buffer& buf);
    int stream_on();
    int stream_off();

    bool queue_busy();  // another open owns the queue
    void fill_record(uint32_t index, v4l2_buffer& buf) const;
    // Stops the producer and returns every buffer to the application; the lock is released
    // while the producer ends.
    void stop_streaming(std::unique_lock<std::mutex>& lock);
    void produce();
    void write_truth(uint32_t sequence, const timeval& timestamp,
                     const std::vector<cv::Rect2f>& plates, const std::vector<std::string>& texts);

    const CameraNodeConfig config_;
    const std::shared_ptr<CameraNodeState> node_;
    Readiness readiness_;

    std::mutex mutex_;
    std::condition_variable frame_done_;  // a buffer is done, or streaming stopped
    std::condition_variable wake_;        // the producer must stop
    std::vector<CaptureBuffer> buffers_;
    std::deque<uint32_t> queued_;
    std::deque<uint32_t> done_;
    bool streaming_ = false;
    bool stopping_ = false;
    uint32_t sequence_ = 0;
    std::unique_ptr<FrameSource> source_;
    std::unique_ptr<FILE, int (*)(FILE*)> truth_{nullptr, &std::fclose};
    std::thread producer_;
};

}  // namespace hostboard
