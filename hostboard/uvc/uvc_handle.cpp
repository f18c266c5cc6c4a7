/*
 * Answers V4L2 ioctl requests for one open camera and, while streaming, runs a thread that renders
 * frames into the buffers the application queued. ioctl() checks for injected faults and
 * dispatches; a buffer index then travels from queued_ through produce() to done_ and out through
 * dequeue_buffer(). mutex_ guards this open's buffers and stream state, node_->mutex what the
 * opens of one node share; where both are held, mutex_ is taken first. REQBUFS must come before
 * QBUF and STREAMON, and STREAMOFF before buffers can be requested anew. Failed requests return -1
 * with errno set.
 */
#include "hostboard/uvc/uvc_handle.h"

#include <linux/version.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hostboard/faults.h"
#include "hostboard/uvc/uvc_camera.h"
#include "hostboard/uvc/yuyv.h"

namespace hostboard {
namespace {

constexpr uint32_t TIMESTAMP_FLAGS =
    V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_SOE;

int fail(int err) {
    errno = err;
    return -1;
}

// Copies at most size - 1 bytes into the cleared field, so the text stays NUL-terminated: 20
// characters into 16 bytes keep 15. size must not be 0.
void copy_name(uint8_t* field, size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// The offered frame rate nearest to the requested time per frame.
uint32_t nearest_frame_rate(const v4l2_fract& timeperframe) {
    if (timeperframe.numerator == 0 || timeperframe.denominator == 0) return CAMERA_FRAME_RATES[0];
    const double wanted = static_cast<double>(timeperframe.denominator) / timeperframe.numerator;
    uint32_t best = CAMERA_FRAME_RATES[0];
    // For 1/12 s, wanted is 12: 15 beats 30 (3 against 18), 10 beats 15 (2 against 3) and 5 loses,
    // so 10 is returned. The strict comparison leaves a tie with the faster rate: 12.5 gives 15.
    for (const uint32_t rate : CAMERA_FRAME_RATES) {
        if (std::abs(rate - wanted) < std::abs(best - wanted)) best = rate;
    }
    return best;
}

// Overwrites only the fmt union, so the caller's type survives. A line is 640 * 2 = 1280 bytes,
// and 480 lines make a sizeimage of 614400.
void fill_format(v4l2_format& format) {
    v4l2_pix_format& pix = format.fmt.pix;
    std::memset(&format.fmt, 0, sizeof format.fmt);
    pix.width = CAMERA_WIDTH;
    pix.height = CAMERA_HEIGHT;
    pix.pixelformat = V4L2_PIX_FMT_YUYV;
    pix.field = V4L2_FIELD_NONE;
    pix.bytesperline = CAMERA_BYTES_PER_LINE;
    pix.sizeimage = CAMERA_FRAME_BYTES;
    pix.colorspace = V4L2_COLORSPACE_SRGB;
    pix.ycbcr_enc = V4L2_YCBCR_ENC_601;
    pix.quantization = V4L2_QUANTIZATION_LIM_RANGE;
}

}  // namespace

UvcHandle::UvcHandle(const CameraNodeConfig& config, std::shared_ptr<CameraNodeState> node,
                     Readiness readiness)
    : config_(config), node_(std::move(node)), readiness_(readiness) {
    // A node that is not streaming polls as an error, which select() reports as readable.
    readiness_.raise();
}

// The producer works on this object, so it must be joined before the members are destroyed. Giving
// up the queue afterwards lets another open request buffers.
UvcHandle::~UvcHandle() {
    std::unique_lock lock(mutex_);
    stop_streaming(lock);
    std::lock_guard node_lock(node_->mutex);
    if (node_->queue_owner == this) node_->queue_owner = nullptr;
}

int UvcHandle::ioctl(unsigned long request, void* arg) {
    const char* name = uvc_request_name(request);
    if (name == nullptr) return fail(ENOTTY);
    // Injected faults strike before the argument check and before the handle's state is touched. A
    // new request needs a case both in uvc_request_name() and in the switch below, or it answers
    // ENOTTY.
    if (const int err = camera_request_fault(name)) return fail(err);
    if (arg == nullptr) return fail(EFAULT);
    switch (request) {
        case VIDIOC_QUERYCAP:
            return query_capability(*static_cast<v4l2_capability*>(arg));
        case VIDIOC_S_FMT:
            return set_format(*static_cast<v4l2_format*>(arg));
        case VIDIOC_G_FMT:
            return get_format(*static_cast<v4l2_format*>(arg));
        case VIDIOC_S_PARM:
            return set_frame_rate(*static_cast<v4l2_streamparm*>(arg));
        case VIDIOC_G_PARM:
            return get_frame_rate(*static_cast<v4l2_streamparm*>(arg));
        case VIDIOC_REQBUFS:
            return request_buffers(*static_cast<v4l2_requestbuffers*>(arg));
        case VIDIOC_QUERYBUF:
            return query_buffer(*static_cast<v4l2_buffer*>(arg));
        case VIDIOC_QBUF:
            return queue_buffer(*static_cast<v4l2_buffer*>(arg));
        case VIDIOC_DQBUF:
            return dequeue_buffer(*static_cast<v4l2_buffer*>(arg));
        case VIDIOC_STREAMON:
        case VIDIOC_STREAMOFF: {
            int type = 0;
            std::memcpy(&type, arg, sizeof type);
            if (type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
            return request == VIDIOC_STREAMON ? stream_on() : stream_off();
        }
        default:
            return fail(ENOTTY);
    }
}

int UvcHandle::query_capability(v4l2_capability& cap) {
    std::memset(&cap, 0, sizeof cap);
    copy_name(cap.driver, sizeof cap.driver, config_.driver);
    copy_name(cap.card, sizeof cap.card, "Host board camera " + std::to_string(config_.number));
    copy_name(cap.bus_info, sizeof cap.bus_info,
              "usb-hostboard-1." + std::to_string(config_.number));
    cap.version = KERNEL_VERSION(6, 1, 0);
    cap.device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
    cap.capabilities = cap.device_caps | V4L2_CAP_DEVICE_CAPS;
    return 0;
}

int UvcHandle::set_format(v4l2_format& format) {
    if (format.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
    {
        // Any owner blocks the change, the calling open included, until it frees its buffers or
        // closes.
        std::lock_guard node_lock(node_->mutex);
        if (node_->queue_owner != nullptr) return fail(EBUSY);  // buffers are allocated
    }
    // The camera has one mode; any request is answered with it, as drivers adjust formats.
    fill_format(format);
    return 0;
}

int UvcHandle::get_format(v4l2_format& format) {
    if (format.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
    fill_format(format);
    return 0;
}

int UvcHandle::set_frame_rate(v4l2_streamparm& parm) {
    if (parm.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
    std::lock_guard node_lock(node_->mutex);
    // Streaming by any open of the node counts. produce() reads the rate once, as it starts, so a
    // later change would be reported but have no effect.
    if (node_->streaming) return fail(EBUSY);
    // Has to come before the memset, which wipes the requested timeperframe. The answer carries
    // the rate chosen, such as 1/10 for a requested 1/12.
    node_->frame_rate = nearest_frame_rate(parm.parm.capture.timeperframe);
    std::memset(&parm.parm, 0, sizeof parm.parm);
    parm.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
    parm.parm.capture.timeperframe = v4l2_fract{1, node_->frame_rate};
    return 0;
}

int UvcHandle::get_frame_rate(v4l2_streamparm& parm) {
    if (parm.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
    std::lock_guard node_lock(node_->mutex);
    std::memset(&parm.parm, 0, sizeof parm.parm);
    parm.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
    parm.parm.capture.timeperframe = v4l2_fract{1, node_->frame_rate};
    return 0;
}

// Holds node_->mutex only for the comparison, and callers ask before taking mutex_. A queue
// without an owner is not busy; the callers' later checks deal with a handle that has no buffers.
bool UvcHandle::queue_busy() {
    std::lock_guard node_lock(node_->mutex);
    return node_->queue_owner != nullptr && node_->queue_owner != this;
}

int UvcHandle::request_buffers(v4l2_requestbuffers& req) {
    if (req.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
    // The simulated camera's buffers are always the application's contiguous memory.
    if (req.memory != V4L2_MEMORY_DMABUF) return fail(EINVAL);
    if (queue_busy()) return fail(EBUSY);
    std::lock_guard lock(mutex_);
    // produce() keeps a reference into buffers_ while it renders unlocked, so the vector may be
    // replaced only once streaming_ is false, which stop_streaming() sets after the join.
    if (streaming_) return fail(EBUSY);
    buffers_.assign(std::min(req.count, CAMERA_MAX_BUFFERS), CaptureBuffer{});
    queued_.clear();
    done_.clear();
    req.count = static_cast<uint32_t>(buffers_.size());
    req.capabilities = V4L2_BUF_CAP_SUPPORTS_DMABUF;
    req.flags = 0;
    std::lock_guard node_lock(node_->mutex);
    // A count of 0 frees the buffers and gives up ownership, so other opens can request theirs.
    node_->queue_owner = buffers_.empty() ? nullptr : this;
    return 0;
}

// The caller holds mutex_ and passes an index below buffers_.size(). Queued and Active both show
// as queued, since the application owns the buffer in neither state.
void UvcHandle::fill_record(uint32_t index, v4l2_buffer& buf) const {
    const CaptureBuffer& b = buffers_[index];
    buf.index = index;
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_DMABUF;
    buf.bytesused = b.bytesused;
    buf.flags = b.flags | TIMESTAMP_FLAGS;
    if (b.state == BufferState::Queued || b.state == BufferState::Active)
        buf.flags |= V4L2_BUF_FLAG_QUEUED;
    if (b.state == BufferState::Done) buf.flags |= V4L2_BUF_FLAG_DONE;
    buf.field = V4L2_FIELD_NONE;
    buf.timestamp = b.timestamp;
    std::memset(&buf.timecode, 0, sizeof buf.timecode);
    buf.sequence = b.sequence;
    buf.m.fd = b.fd;
    buf.length = b.length != 0 ? b.length : CAMERA_FRAME_BYTES;
    buf.reserved2 = 0;
    buf.request_fd = 0;
}

int UvcHandle::query_buffer(v4l2_buffer& buf) {
    if (buf.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
    if (queue_busy()) return fail(EBUSY);
    std::lock_guard lock(mutex_);
    if (buf.index >= buffers_.size()) return fail(EINVAL);
    fill_record(buf.index, buf);
    return 0;
}

int UvcHandle::queue_buffer(v4l2_buffer& buf) {
    if (buf.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
    if (queue_busy()) return fail(EBUSY);
    std::lock_guard lock(mutex_);
    if (buf.index >= buffers_.size() || buf.memory != V4L2_MEMORY_DMABUF) return fail(EINVAL);
    CaptureBuffer& b = buffers_[buf.index];
    // Only a buffer the application holds may be queued; otherwise its index could stand in
    // queued_ twice.
    if (b.state != BufferState::Dequeued) return fail(EINVAL);
    const std::optional<DmabufInfo> dmabuf = dmabuf_lookup(buf.m.fd);
    if (!dmabuf) return fail(EINVAL);  // not a DMA-BUF descriptor
    // A length of 0 means the whole DMA-BUF; either way a frame must fit.
    const uint64_t length = buf.length != 0 ? buf.length : dmabuf->size;
    // Lets produce() write a whole frame from offset 0. With a 650000-byte DMA-BUF, lengths 0 and
    // 614400 pass, while 600000 and 700000 are refused.
    if (length < CAMERA_FRAME_BYTES || length > dmabuf->size) return fail(EINVAL);
    b.state = BufferState::Queued;
    b.fd = buf.m.fd;
    b.dmabuf = *dmabuf;
    b.length = static_cast<uint32_t>(length);
    b.bytesused = 0;
    b.flags = 0;
    queued_.push_back(buf.index);
    fill_record(buf.index, buf);
    return 0;
}

int UvcHandle::dequeue_buffer(v4l2_buffer& buf) {
    if (buf.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
    if (queue_busy()) return fail(EBUSY);
    std::unique_lock lock(mutex_);
    if (buf.memory != V4L2_MEMORY_DMABUF) return fail(EINVAL);
    // Blocking mode: waits for a frame; stream-off ends the wait.
    frame_done_.wait(lock, [this] { return !streaming_ || !done_.empty(); });
    // Tested before done_ is read, because the wait may have ended through stop_streaming(), which
    // empties done_. Before STREAMON the wait returns at once and the answer is EINVAL.
    if (!streaming_) return fail(EINVAL);
    const uint32_t index = done_.front();
    done_.pop_front();
    buffers_[index].state = BufferState::Dequeued;
    if (done_.empty()) readiness_.lower();
    fill_record(index, buf);
    return 0;
}

int UvcHandle::stream_on() {
    if (queue_busy()) return fail(EBUSY);
    std::lock_guard lock(mutex_);
    // A repeated STREAMON succeeds without a restart; assigning a new thread over a joinable
    // producer_ would terminate the program.
    if (streaming_) return 0;
    if (buffers_.empty()) return fail(EINVAL);
    std::string error;
    // Adding the camera number gives each camera its own seed. A source that fails returns before
    // any stream state is set, so the handle stays stopped.
    source_ = make_frame_source(config_.source,
                                camera_seed() + static_cast<uint64_t>(config_.number), error);
    if (!source_) {
        std::fprintf(stderr, "hostboard: /dev/video%d: %s\n", config_.number, error.c_str());
        return fail(EIO);
    }
    const char* truth_path = std::getenv("HOSTBOARD_TRUTH");
    // Truth is recorded only for a source that knows its plates. If the file cannot be opened,
    // truth_ stays empty and the stream runs without it.
    if (truth_path != nullptr && *truth_path != '\0' && source_->knows_plates()) {
        truth_.reset(std::fopen(truth_path, "w"));
        if (!truth_)
            std::fprintf(stderr, "hostboard: cannot write %s: %s\n", truth_path,
                         std::strerror(errno));
    }
    {
        std::lock_guard node_lock(node_->mutex);
        // Set before the thread starts, so set_frame_rate() cannot change the rate before the
        // producer has read it.
        node_->streaming = true;
    }
    streaming_ = true;
    stopping_ = false;
    sequence_ = 0;
    if (done_.empty()) readiness_.lower();
    // Started last and with mutex_ held, so the producer cannot reach its first frame until this
    // method is done.
    producer_ = std::thread(&UvcHandle::produce, this);
    return 0;
}

int UvcHandle::stream_off() {
    if (queue_busy()) return fail(EBUSY);
    std::unique_lock lock(mutex_);
    stop_streaming(lock);
    return 0;
}

void UvcHandle::stop_streaming(std::unique_lock<std::mutex>& lock) {
    if (producer_.joinable()) {
        stopping_ = true;
        wake_.notify_all();
        // The producer takes mutex_ again after each render, so joining with the lock held would
        // deadlock. streaming_ stays true meanwhile, which keeps request_buffers() from replacing
        // buffers_.
        lock.unlock();
        producer_.join();
        lock.lock();
    }
    // Every buffer goes back to the application, filled or not.
    for (CaptureBuffer& b : buffers_) {
        b.state = BufferState::Dequeued;
        b.flags = 0;
    }
    queued_.clear();
    done_.clear();
    if (streaming_) {
        std::lock_guard node_lock(node_->mutex);
        node_->streaming = false;
    }
    streaming_ = false;
    // Released only after the join, because produce() uses the source and the truth file without
    // the lock.
    source_.reset();
    truth_.reset();
    // Raised as in the constructor, so pollers wake. Blocked dequeue_buffer() calls wake too, find
    // streaming_ false and answer EINVAL.
    readiness_.raise();
    frame_done_.notify_all();
}

void UvcHandle::produce() {
    using clock = std::chrono::steady_clock;
    uint32_t rate;
    {
        std::lock_guard node_lock(node_->mutex);
        rate = node_->frame_rate;
    }
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / rate);
    std::vector<uint8_t> frame(CAMERA_FRAME_BYTES);
    cv::Mat picture;
    std::vector<cv::Rect2f> plates;
    std::vector<std::string> texts;
    auto tick = clock::now() + period;
    std::unique_lock lock(mutex_);
    while (!wake_.wait_until(lock, tick, [this] { return stopping_; })) {
        // The camera keeps its own clock: frames due while the producer was busy were sent
        // without a buffer to take them, and show as gaps in the sequence numbers.
        const bool stalled = fault_active("camera=stall");  // the camera sends nothing
        // At 30 frames per second a period is about 33.3 ms, so waking 70 ms late means 2 missed:
        // tick moves on 2 periods, sequence_ skips 2 numbers, and this frame belongs to the latest
        // tick due. tick stays on its grid instead of drifting with render time.
        const auto late = clock::now() - tick;
        if (late >= period) {
            const auto missed = late / period;
            tick += period * missed;
            if (!stalled) sequence_ += static_cast<uint32_t>(missed);
        }
        const auto frame_start =
            std::chrono::duration_cast<std::chrono::microseconds>(tick.time_since_epoch());
        tick += period;
        if (stalled) continue;
        // Taken before the buffer check, so a frame lost for want of a buffer also leaves a gap.
        // During a stall no number is used, though tick still advances.
        const uint32_t sequence = sequence_++;
        // steady_clock is CLOCK_MONOTONIC, the time stamps' clock.
        const timeval timestamp{static_cast<time_t>(frame_start.count() / 1000000),
                                static_cast<suseconds_t>(frame_start.count() % 1000000)};
        if (queued_.empty()) continue;  // no buffer for this frame: it is lost, as on a camera
        const uint32_t index = queued_.front();
        queued_.pop_front();
        CaptureBuffer& b = buffers_[index];
        b.state = BufferState::Active;
        const uint32_t alloc_id = b.dmabuf.alloc_id;

        // Rendering and writing run unlocked so that requests need not wait for a frame. b stays
        // valid because buffers_ is not replaced while streaming_ is true, and queue_buffer()
        // refuses an Active buffer.
        lock.unlock();
        source_->render(sequence, picture, plates, texts);
        bgr_to_yuyv(picture, frame.data());
        const bool written = dma_write(alloc_id, 0, frame.data(), frame.size());
        // Comes before the buffer enters done_, so a frame's truth line is written by the time the
        // application can dequeue it.
        if (written && truth_) write_truth(sequence, timestamp, plates, texts);
        lock.lock();

        // stop_streaming() is waiting in join() and returns this buffer itself, so it must not
        // enter done_.
        if (stopping_) break;
        b.state = BufferState::Done;
        b.sequence = sequence;
        b.timestamp = timestamp;
        b.bytesused = written ? CAMERA_FRAME_BYTES : 0;
        b.flags = written ? 0 : V4L2_BUF_FLAG_ERROR;  // its memory was freed while queued
        done_.push_back(index);
        readiness_.raise();
        frame_done_.notify_all();
    }
}

void UvcHandle::write_truth(uint32_t sequence, const timeval& timestamp,
                            const std::vector<cv::Rect2f>& plates,
                            const std::vector<std::string>& texts) {
    std::fprintf(truth_.get(), "{\"device\":\"/dev/video%d\",\"sequence\":%u,\"plates\":[",
                 config_.number, sequence);
    for (size_t i = 0; i < plates.size(); ++i) {
        const cv::Rect2f& p = plates[i];
        // x and y are the plate's centre: a rectangle at x 100 with width 40 is written as 120.00.
        std::fprintf(truth_.get(), "%s{\"x\":%.2f,\"y\":%.2f,\"w\":%.2f,\"h\":%.2f", i ? "," : "",
                     p.x + p.width / 2, p.y + p.height / 2, p.width, p.height);
        // Registrations hold letters and digits only: nothing to escape.
        if (i < texts.size() && !texts[i].empty())
            std::fprintf(truth_.get(), ",\"text\":\"%s\"", texts[i].c_str());
        std::fputc('}', truth_.get());
    }
    // The frame's time stamp as in its buffer record and the moment it is ready to be dequeued
    // (both CLOCK_MONOTONIC), so that a reader can measure how long it takes to reach an output.
    const auto delivered = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    std::fprintf(truth_.get(), "],\"timestamp_us\":%lld,\"delivered_us\":%lld}\n",
                 static_cast<long long>(timestamp.tv_sec) * 1000000 + timestamp.tv_usec,
                 static_cast<long long>(delivered.count()));
    std::fflush(truth_.get());
}

}  // namespace hostboard
