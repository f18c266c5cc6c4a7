// The simulated UVC camera nodes: configuration, the V4L2 requests with the kernel's semantics,
// frame delivery from each source, and the fault controls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "hostboard/device_node.h"
#include "hostboard/faults.h"
#include "hostboard/hpal/hpal_pool.h"
#include "hostboard/uvc/camera_config.h"
#include "hostboard/uvc/uvc_camera.h"
#include "hostboard/uvc/yuyv.h"
#include "io/bt601.h"
#include "platform/devio.h"
#include "platform/hpal.h"
#include "scenes/moving_scene.h"

namespace {

// Drives the camera nodes through devio::open and ioctl as an application would, and compares the
// answers with V4L2 rules. The fixture installs nodes from environment variables, opens one into
// fd_ and queues a ring of DMA buffers kept in buffers_. A filled buffer comes back through select
// and DQBUF, and its index leads to the mapped bytes, which are compared with a picture converted
// here. Configuration has to come before opening, and buffers have to be queued before stream-on.
// Two plain tests need no node: one parses the configuration text, the other converts colours to
// YUYV and back.
constexpr uint32_t FRAME = hostboard::CAMERA_FRAME_BYTES;

// The defaults stand for a buffer that holds nothing. free_buffer tests fd and virt separately, so
// a buffer that was allocated but not exported is still released.
struct DmaBuffer {
    uint32_t id = 0;
    uint32_t phys = 0;
    uint8_t* virt = nullptr;
    int fd = -1;
};

// Failure shows in the fields instead of a return code: virt stays null when the allocation fails,
// and fd stays -1 when the export fails. The caller owns the result and hands it to free_buffer.
DmaBuffer make_buffer(size_t size) {
    DmaBuffer b;
    void* virt = nullptr;
    if (hpal_alloc_in_user_ext(&b.id, size, &b.phys, &virt, 5, nullptr) != 0) return b;
    b.virt = static_cast<uint8_t*>(virt);
    // The export takes the id by pointer, so it gets a copy and b.id remains the value that
    // free_buffer needs.
    uint32_t id = b.id;
    uint32_t fd = 0;
    if (hpal_export_start_in_user_ext(&id, size, b.phys, &fd, nullptr) == 0)
        b.fd = static_cast<int>(fd);
    return b;
}

// Resetting to the defaults at the end makes a second call on the same buffer do nothing.
void free_buffer(DmaBuffer& b) {
    if (b.fd >= 0) close(b.fd);
    if (b.virt != nullptr) hpal_free_in_user_ext(b.id);
    b = DmaBuffer{};
}

// Fills in a DMA-BUF capture record with every other field zero. The default fd of 0 is for
// requests such as DQBUF and QUERYBUF, where the test does not offer a buffer; QBUF callers pass a
// real descriptor.
v4l2_buffer record(uint32_t index, int fd = 0, uint32_t length = FRAME) {
    v4l2_buffer buf{};
    buf.index = index;
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_DMABUF;
    buf.m.fd = fd;
    buf.length = length;
    return buf;
}

// errno of a failed request, 0 when it succeeded.
int request_errno(int fd, unsigned long request, void* arg) {
    errno = 0;
    return devio::ioctl(fd, request, arg) == 0 ? 0 : errno;
}

// A node in an error state also counts as readable, because select reports an error condition as
// ready. A true result therefore does not prove that a frame is waiting. A timeout gives false.
bool readable(int fd, int timeout_ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // Splits milliseconds into seconds and microseconds: 2000 becomes {2, 0} and 300 becomes {0,
    // 300000}.
    timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    return select(fd + 1, &set, nullptr, nullptr, &timeout) == 1;
}

// Each test starts with one synthetic camera at /dev/video0 and may call configure again before it
// opens a node. Tests share the process environment and the installed nodes, so TearDown puts both
// back for the next test.
class UvcCamera : public ::testing::Test {
  protected:
    void SetUp() override { configure("0:uvcvideo:synthetic"); }
    void TearDown() override {
        // The camera is closed before the buffers are freed, since its queue may still hold some
        // of them.
        if (fd_ >= 0) devio::close(fd_);
        for (DmaBuffer& b : buffers_) free_buffer(b);
        unsetenv("HOSTBOARD_CAMERAS");
        unsetenv("HOSTBOARD_SEED");
        unsetenv("HOSTBOARD_TRUTH");
        hostboard::reset_faults();
        hostboard::reinstall_nodes();
        // Checked after the close, the frees and the reinstall, so a buffer still held by the test
        // or by a node shows up here as a leak.
        EXPECT_EQ(hostboard::hpal_live_count(), 0u);
    }
    // The order matters: the variables are changed first, then reset_faults takes the faults from
    // the environment, then the nodes are installed again. Unsetting HOSTBOARD_FAULTS drops a
    // fault that an earlier test has set.
    void configure(const char* cameras) {
        setenv("HOSTBOARD_CAMERAS", cameras, 1);
        unsetenv("HOSTBOARD_FAULTS");
        hostboard::reset_faults();
        hostboard::reinstall_nodes();
    }
    // The descriptor is handed over in fd_ because ASSERT macros need a function returning void. A
    // test that opens a second camera closes the first one itself, as fd_ is overwritten.
    void open_camera(const char* path = "/dev/video0") {
        fd_ = devio::open(path, O_RDWR);
        ASSERT_GE(fd_, 0);
    }
    // REQBUFS for `count`, then QBUF of as many fresh frame-sized buffers.
    void queue_ring(uint32_t count = 3) {
        v4l2_requestbuffers req{};
        req.count = count;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_DMABUF;
        ASSERT_EQ(request_errno(fd_, VIDIOC_REQBUFS, &req), 0);
        ASSERT_EQ(req.count, count);
        for (uint32_t i = 0; i < count; ++i) {
            // Driver index i matches buffers_[i] provided the vector was empty on entry. Tests
            // rely on this when they look up a picture by buf.index.
            buffers_.push_back(make_buffer(FRAME));
            v4l2_buffer buf = record(i, buffers_.back().fd);
            ASSERT_EQ(request_errno(fd_, VIDIOC_QBUF, &buf), 0);
            // QBUF writes the buffer's new state back into the record, so the flag can be read
            // without a QUERYBUF.
            EXPECT_TRUE(buf.flags & V4L2_BUF_FLAG_QUEUED);
        }
    }
    // STREAMON and STREAMOFF take a pointer to the buffer type, not a record, and both go through
    // here.
    int stream(unsigned long request) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        return request_errno(fd_, request, &type);
    }
    // Waits up to two seconds for a frame and returns the record as the driver filled it in. The
    // checks are EXPECT because this function returns a value.
    v4l2_buffer dequeue() {
        v4l2_buffer buf = record(0);
        EXPECT_TRUE(readable(fd_, 2000));
        EXPECT_EQ(request_errno(fd_, VIDIOC_DQBUF, &buf), 0);
        return buf;
    }

    int fd_ = -1;
    std::vector<DmaBuffer> buffers_;
};

TEST(CameraConfig, ParsesNodeEntries) {
    std::vector<std::string> errors;
    // The text has eleven pieces between commas: four good entries, one empty piece that counts as
    // neither node nor error, and six bad ones. A missing source means synthetic, and a colon
    // inside a path stays part of the path, as in file=/a:b.mp4. The 21-character driver name is
    // longer than the 16-byte driver field of v4l2_capability.
    const auto nodes = hostboard::parse_camera_config(
        "0:uvcvideo,1:vivid:synthetic,3:uvcvideo:file=/a:b.mp4,15:uvcvideo:dir=/x,,"
        "x:uvcvideo,64:uvcvideo,2:,2:averyveryverylongname,4:uvcvideo:camera=9,5:uvcvideo:file=",
        errors);
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes[0].number, 0);
    EXPECT_EQ(nodes[0].driver, "uvcvideo");
    EXPECT_EQ(nodes[0].source, "synthetic");
    EXPECT_EQ(nodes[1].driver, "vivid");
    EXPECT_EQ(nodes[2].source, "file=/a:b.mp4");
    EXPECT_EQ(nodes[3].number, 15);
    EXPECT_EQ(errors.size(), 6u);
}

TEST_F(UvcCamera, ReportsItsDriverAndTheConfiguredNodesOnly) {
    configure("0:uvcvideo,1:vivid,15:uvcvideo");
    // A null driver marks a path that was not configured and must fail to open with ENOENT.
    const struct {
        const char* path;
        const char* driver;
    } cases[] = {{"/dev/video0", "uvcvideo"},
                 {"/dev/video1", "vivid"},
                 {"/dev/video15", "uvcvideo"},
                 {"/dev/video2", nullptr}};
    for (const auto& c : cases) {
        const int fd = devio::open(c.path, O_RDWR);
        if (c.driver == nullptr) {
            EXPECT_EQ(fd, -1) << c.path;
            EXPECT_EQ(errno, ENOENT);
            continue;
        }
        ASSERT_GE(fd, 0) << c.path;
        v4l2_capability cap{};
        ASSERT_EQ(request_errno(fd, VIDIOC_QUERYCAP, &cap), 0);
        EXPECT_STREQ(reinterpret_cast<const char*>(cap.driver), c.driver);
        EXPECT_TRUE(cap.device_caps & V4L2_CAP_VIDEO_CAPTURE);
        EXPECT_TRUE(cap.device_caps & V4L2_CAP_STREAMING);
        devio::close(fd);
    }
}

TEST_F(UvcCamera, AnswersFormatAndFrameRateWithWhatItDoes) {
    open_camera();
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = 1920;
    fmt.fmt.pix.height = 1080;
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
    // S_FMT succeeds with a format the camera does not have and writes back the one it will use.
    // YUYV takes two bytes a pixel, so a line is 640 * 2 = 1280 bytes and a frame 1280 * 480 =
    // 614400.
    ASSERT_EQ(request_errno(fd_, VIDIOC_S_FMT, &fmt), 0);
    EXPECT_EQ(fmt.fmt.pix.width, 640u);
    EXPECT_EQ(fmt.fmt.pix.height, 480u);
    EXPECT_EQ(fmt.fmt.pix.pixelformat, static_cast<uint32_t>(V4L2_PIX_FMT_YUYV));
    EXPECT_EQ(fmt.fmt.pix.bytesperline, 1280u);
    EXPECT_EQ(fmt.fmt.pix.sizeimage, FRAME);
    // A wrong buffer type is refused, unlike a wrong size or pixel format, which is adjusted.
    fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    EXPECT_EQ(request_errno(fd_, VIDIOC_S_FMT, &fmt), EINVAL);

    // The interval is a fraction of a second, so with a numerator of 1 the denominator is the
    // frame rate. A request for 60 is answered with 30, 14 with 15, 1 with 5, and the unset 0/0
    // with 30.
    const struct {
        uint32_t numerator, denominator, answer;
    } rates[] = {{1, 30, 30}, {1, 60, 30}, {1, 14, 15}, {1, 1, 5}, {0, 0, 30}};
    for (const auto& r : rates) {
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe = {r.numerator, r.denominator};
        ASSERT_EQ(request_errno(fd_, VIDIOC_S_PARM, &parm), 0);
        EXPECT_EQ(parm.parm.capture.timeperframe.denominator, r.answer) << r.denominator;
        EXPECT_EQ(parm.parm.capture.timeperframe.numerator, 1u);
    }
}

// Moves one camera through its states in order: no buffers, buffers queued, then streaming. Each
// refusal depends on the state reached by then, so moving a step changes the expected errno.
TEST_F(UvcCamera, RefusesRequestsOutOfOrderWithTheKernelsErrors) {
    open_camera();
    v4l2_buffer buf = record(0);
    EXPECT_EQ(request_errno(fd_, VIDIOC_DQBUF, &buf), EINVAL) << "dequeue while not streaming";
    EXPECT_EQ(stream(VIDIOC_STREAMON), EINVAL) << "stream-on without buffers";
    EXPECT_EQ(request_errno(fd_, VIDIOC_QUERYBUF, &buf), EINVAL) << "no buffers yet";
    EXPECT_EQ(stream(VIDIOC_STREAMOFF), 0) << "stream-off when not streaming succeeds";

    v4l2_requestbuffers mmap_req{};
    mmap_req.count = 3;
    mmap_req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    mmap_req.memory = V4L2_MEMORY_MMAP;
    EXPECT_EQ(request_errno(fd_, VIDIOC_REQBUFS, &mmap_req), EINVAL);
    // From here the queue belongs to fd_, with indexes 0 and 1 granted and both buffers queued.
    queue_ring(2);

    // Another open cannot take or use the queue; it may still ask what the camera is.
    const int other = devio::open("/dev/video0", O_RDWR);
    ASSERT_GE(other, 0);
    v4l2_requestbuffers req{3, V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_MEMORY_DMABUF, 0, 0, {}};
    EXPECT_EQ(request_errno(other, VIDIOC_REQBUFS, &req), EBUSY);
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(request_errno(other, VIDIOC_S_FMT, &fmt), EBUSY)
        << "format change with buffers allocated";
    v4l2_capability cap{};
    EXPECT_EQ(request_errno(other, VIDIOC_QUERYCAP, &cap), 0);
    devio::close(other);

    // Kept outside buffers_, so it is freed by hand below, before TearDown counts live buffers.
    DmaBuffer small = make_buffer(FRAME - 4096);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // A spare buffer that is not in the driver's queue. Being in buffers_, it is released by
    // TearDown.
    buffers_.push_back(make_buffer(FRAME));
    const struct {
        v4l2_buffer buf;
        const char* what;
    } refused[] = {
        {record(0, buffers_.back().fd), "buffer already queued"},
        {record(2, buffers_.back().fd), "index beyond the granted count"},
        {record(1, buffers_.back().fd, FRAME - 1), "length below the frame size"},
        {record(1, small.fd, 0), "DMA-BUF smaller than a frame"},
        {record(1, pipe_fds[0]), "not a DMA-BUF"},
        {record(1, -1), "no descriptor"},
    };
    // Each case is copied because the request takes a pointer to a record it may write to.
    for (auto c : refused) EXPECT_EQ(request_errno(fd_, VIDIOC_QBUF, &c.buf), EINVAL) << c.what;
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    free_buffer(small);

    ASSERT_EQ(stream(VIDIOC_STREAMON), 0);
    EXPECT_EQ(stream(VIDIOC_STREAMON), 0) << "already streaming";
    req = {3, V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_MEMORY_DMABUF, 0, 0, {}};
    EXPECT_EQ(request_errno(fd_, VIDIOC_REQBUFS, &req), EBUSY) << "buffers while streaming";
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(request_errno(fd_, VIDIOC_S_PARM, &parm), EBUSY) << "frame rate while streaming";
}

TEST_F(UvcCamera, DeliversFramesInOrderAtThirtyPerSecond) {
    // The seed and the truth path are set after SetUp has installed the nodes but before the
    // camera is opened and streaming starts.
    setenv("HOSTBOARD_SEED", "11", 1);
    const std::string truth = ::testing::TempDir() + "uvc_truth.jsonl";
    setenv("HOSTBOARD_TRUTH", truth.c_str(), 1);
    open_camera();
    queue_ring(3);
    EXPECT_TRUE(readable(fd_, 0)) << "a node that is not streaming polls as an error";
    ASSERT_EQ(stream(VIDIOC_STREAMON), 0);

    std::vector<v4l2_buffer> frames;
    // The clock starts after stream-on. Twelve frames span at least eleven intervals, and 33 ms is
    // the 33.3 ms interval rounded down, so the loop must take 363 ms or more.
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 12; ++i) {
        v4l2_buffer buf = dequeue();
        frames.push_back(buf);
        // Holds because each buffer is queued again before the next dequeue, which makes the
        // indexes run 0, 1, 2, 0 and so on.
        EXPECT_EQ(buf.index, static_cast<uint32_t>(i % 3)) << "oldest filled buffer first";
        EXPECT_EQ(buf.bytesused, FRAME);
        EXPECT_EQ(buf.m.fd, buffers_[buf.index].fd);
        EXPECT_EQ(buf.length, FRAME);
        EXPECT_EQ(buf.flags & (V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE | V4L2_BUF_FLAG_ERROR),
                  0u);
        EXPECT_TRUE(buf.flags & V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
        if (i == 0) {
            // The frame is the synthetic scene's frame of that sequence number.
            scenes::MovingScene scene(11);
            cv::Mat picture;
            std::vector<cv::Rect2f> plates;
            // Rendered by the sequence number the driver reported and not by the loop counter, so
            // the comparison follows the frame actually received.
            scene.render(buf.sequence, picture, plates);
            std::vector<uint8_t> expected(FRAME);
            hostboard::bgr_to_yuyv(picture, expected.data());
            EXPECT_EQ(std::memcmp(buffers_[buf.index].virt, expected.data(), FRAME), 0);
        }
        // The buffer goes back under the same index with the same descriptor, which keeps the m.fd
        // check above valid on later rounds.
        v4l2_buffer again = record(buf.index, buf.m.fd);
        ASSERT_EQ(request_errno(fd_, VIDIOC_QBUF, &again), 0);
    }
    // Never faster than the camera's rate (a busy machine may make it slower: frames are lost).
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(11 * 33));
    for (size_t i = 1; i < frames.size(); ++i) {
        // Greater, not greater by one: a lost frame leaves a gap in the sequence numbers.
        EXPECT_GT(frames[i].sequence, frames[i - 1].sequence);
        EXPECT_GT(v4l2_timeval_to_ns(&frames[i].timestamp),
                  v4l2_timeval_to_ns(&frames[i - 1].timestamp));
    }
    // Time per frame, from the driver's time stamps and sequence numbers.
    const double period_ms =
        (v4l2_timeval_to_ns(&frames.back().timestamp) - v4l2_timeval_to_ns(&frames[0].timestamp)) /
        1e6 / (frames.back().sequence - frames[0].sequence);
    // Dividing by the sequence difference keeps lost frames out of the result. With two frames
    // lost, the twelve frames span 13 periods, and 433.3 ms / 13 is still 33.3 ms.
    EXPECT_NEAR(period_ms, 1000.0 / 30, 1.0);

    // One truth line per delivered frame, with its sequence number.
    ASSERT_EQ(stream(VIDIOC_STREAMOFF), 0);
    std::ifstream lines(truth);
    std::string line;
    size_t count = 0;
    while (std::getline(lines, line)) {
        // The file may hold more lines than frames dequeued here, since the camera can fill
        // further buffers before stream-off. Those extra lines are checked for the plates field
        // but not for a sequence number.
        if (count < frames.size()) {
            // The comma in the search text ends the number, so that sequence 1 does not match a
            // line for 12.
            EXPECT_NE(line.find("\"sequence\":" + std::to_string(frames[count].sequence) + ","),
                      std::string::npos)
                << line;
        }
        EXPECT_NE(line.find("\"plates\":["), std::string::npos);
        ++count;
    }
    EXPECT_GE(count, frames.size());
    std::filesystem::remove(truth);
}

TEST_F(UvcCamera, StreamOffReturnsEveryBuffer) {
    open_camera();
    queue_ring(3);
    ASSERT_EQ(stream(VIDIOC_STREAMON), 0);
    dequeue();  // one in the application's hands, the others queued or done
    ASSERT_EQ(stream(VIDIOC_STREAMOFF), 0);
    // Readable here means the error state of a stopped node, not a frame; the DQBUF below confirms
    // it with EINVAL.
    EXPECT_TRUE(readable(fd_, 0));
    v4l2_buffer buf = record(0);
    EXPECT_EQ(request_errno(fd_, VIDIOC_DQBUF, &buf), EINVAL);
    for (uint32_t i = 0; i < 3; ++i) {
        v4l2_buffer q = record(i);
        ASSERT_EQ(request_errno(fd_, VIDIOC_QUERYBUF, &q), 0);
        EXPECT_EQ(q.flags & (V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE), 0u) << i;
        // The record is rebuilt because QUERYBUF has overwritten it. Queuing works while the
        // stream is stopped, also for the buffer that the test had dequeued and never returned.
        q = record(i, buffers_[i].fd);
        EXPECT_EQ(request_errno(fd_, VIDIOC_QBUF, &q), 0)
            << "buffer " << i << " can be queued again";
    }
    // A count of 0 releases the driver's buffers, even though three have just been queued again.
    // The memory itself stays with buffers_ until TearDown.
    v4l2_requestbuffers release{0, V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_MEMORY_DMABUF, 0, 0, {}};
    EXPECT_EQ(request_errno(fd_, VIDIOC_REQBUFS, &release), 0);
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(request_errno(fd_, VIDIOC_S_FMT, &fmt), 0) << "no buffers: the format may change";
}

TEST_F(UvcCamera, StallStopsFramesUntilCleared) {
    open_camera();
    queue_ring(3);
    // Set before stream-on, so that no frame can get out before the stall begins.
    hostboard::set_fault("camera=stall", true);
    ASSERT_EQ(stream(VIDIOC_STREAMON), 0);
    // At 30 frames a second, 300 ms would bring about nine frames.
    EXPECT_FALSE(readable(fd_, 300));
    hostboard::set_fault("camera=stall", false);
    EXPECT_TRUE(readable(fd_, 2000));
    v4l2_buffer buf = dequeue();
    // Sequence numbers stand still during a stall, whereas frames lost for want of a buffer leave
    // a gap.
    EXPECT_EQ(buf.sequence, 0u) << "a stalled camera sent no frames";
}

TEST_F(UvcCamera, StreamOffEndsAWaitingDequeue) {
    open_camera();
    queue_ring(3);
    hostboard::set_fault("camera=stall", true);
    ASSERT_EQ(stream(VIDIOC_STREAMON), 0);
    // The stall leaves DQBUF with nothing to return, so it blocks in a thread of its own. errno
    // belongs to each thread, so it has to be read inside the lambda, as request_errno does.
    auto waiting = std::async(std::launch::async, [this] {
        v4l2_buffer buf = record(0);
        return request_errno(fd_, VIDIOC_DQBUF, &buf);
    });
    // A timeout shows that the dequeue is still waiting; had it returned early, the future would
    // be ready and stream-off would have nothing to wake.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    ASSERT_EQ(stream(VIDIOC_STREAMOFF), 0);
    EXPECT_EQ(waiting.get(), EINVAL);
}

TEST_F(UvcCamera, RequestFaultsFailTheNamedRequest) {
    setenv("HOSTBOARD_FAULTS", "VIDIOC_S_FMT=EINVAL", 1);
    // Faults from the environment take effect at this call, because SetUp has already run
    // reset_faults without them.
    hostboard::reset_faults();
    open_camera();
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(request_errno(fd_, VIDIOC_S_FMT, &fmt), EINVAL);
    // This fault has a count: two calls fail with EINTR and the third goes through.
    hostboard::fail_camera_request_times("VIDIOC_QUERYCAP", EINTR, 2);
    v4l2_capability cap{};
    EXPECT_EQ(request_errno(fd_, VIDIOC_QUERYCAP, &cap), EINTR);
    EXPECT_EQ(request_errno(fd_, VIDIOC_QUERYCAP, &cap), EINTR);
    EXPECT_EQ(request_errno(fd_, VIDIOC_QUERYCAP, &cap), 0);
    // A fault is tied to its request name, so G_FMT still works while S_FMT is set to fail.
    EXPECT_EQ(request_errno(fd_, VIDIOC_G_FMT, &fmt), 0);
    EXPECT_EQ(request_errno(fd_, _IO('V', 99), &fmt), ENOTTY);
}

// A picture folder and a video file reach the buffers as the YUYV of their 640x480 pictures.
TEST_F(UvcCamera, FileSourcesDeliverTheirPictures) {
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "uvc_pictures";
    std::filesystem::create_directories(dir);
    cv::Mat picture(960, 1280, CV_8UC3);
    cv::randu(picture, 0, 256);
    // Shrinking the noise to 160x120 and enlarging it again leaves soft shapes without fine
    // detail, which motion JPEG reproduces with little error.
    cv::resize(picture, picture, picture.size() / 8, 0, 0, cv::INTER_AREA);  // smooth
    cv::resize(picture, picture, cv::Size(1280, 960), 0, 0, cv::INTER_LINEAR);
    ASSERT_TRUE(cv::imwrite((dir / "a.png").string(), picture));
    // A file that is no picture must not disturb a folder source.
    std::ofstream(dir / "notes.txt") << "not a picture";
    const std::string video =
        (std::filesystem::path(::testing::TempDir()) / "uvc_clip.avi").string();
    {
        // The inner scope destroys the writer, which completes the file before a camera opens it.
        cv::VideoWriter writer(video, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30,
                               cv::Size(1280, 960));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < 5; ++i) writer.write(picture);
    }
    cv::Mat expected_picture;
    // The sources are 1280x960, so a camera has to halve them. The expected picture is scaled by
    // area averaging to match.
    cv::resize(picture, expected_picture, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
    std::vector<uint8_t> expected(FRAME);
    hostboard::bgr_to_yuyv(expected_picture, expected.data());

    const std::string cameras = "0:uvcvideo:dir=" + dir.string() + ",1:uvcvideo:file=" + video +
                                ",2:uvcvideo:dir=/nonexistent";
    configure(cameras.c_str());
    for (const char* path : {"/dev/video0", "/dev/video1"}) {
        open_camera(path);
        queue_ring(3);
        ASSERT_EQ(stream(VIDIOC_STREAMON), 0) << path;
        const v4l2_buffer buf = dequeue();
        const uint8_t* got = buffers_[buf.index].virt;
        double error = 0;
        // Sums the absolute differences of the bytes; divided by FRAME this is the mean error per
        // byte.
        for (uint32_t i = 0; i < FRAME; ++i) error += std::abs(int(got[i]) - int(expected[i]));
        // Exact for the lossless picture; the video's compression leaves a small difference.
        EXPECT_LT(error / FRAME, std::string(path) == "/dev/video0" ? 0.01 : 4.0) << path;
        // The next round reuses fd_ and buffers_, so both are emptied here. Without the clear, the
        // second camera's index 0 would look up a freed buffer of the first.
        devio::close(fd_);
        fd_ = -1;
        for (DmaBuffer& b : buffers_) free_buffer(b);
        buffers_.clear();
    }
    // A source that cannot be read fails stream-on with a message.
    open_camera("/dev/video2");
    // One buffer has to be queued, because stream-on without buffers fails with EINVAL before the
    // source matters.
    queue_ring(1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(stream(VIDIOC_STREAMON), EIO);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("/dev/video2"), std::string::npos);
    std::filesystem::remove_all(dir);
    std::filesystem::remove(video);
}

TEST(CameraPictures, YuyvInvertsTheConsumersConversion) {
    // Colours are in OpenCV's blue, green, red order, so {0, 0, 255} is red.
    const cv::Vec3b colours[] = {{0, 0, 0},   {255, 255, 255}, {128, 128, 128}, {0, 0, 255},
                                 {0, 255, 0}, {255, 0, 0},     {30, 200, 240}};
    for (const auto& colour : colours) {
        // Eight pixels at two bytes each fill the 16-byte array. A single colour throughout means
        // that sharing chroma between neighbouring pixels loses nothing.
        cv::Mat picture(2, 4, CV_8UC3, cv::Scalar(colour[0], colour[1], colour[2]));
        uint8_t yuyv[16];
        hostboard::bgr_to_yuyv(picture, yuyv);
        uint8_t r, g, b;
        // The bytes run Y0, U, Y1, V, so 0, 1 and 3 make up the first pixel. The tolerance of 3
        // below allows for rounding in both directions.
        bt601_to_rgb(yuyv[0], yuyv[1], yuyv[3], r, g, b);
        EXPECT_NEAR(b, colour[0], 3);
        EXPECT_NEAR(g, colour[1], 3);
        EXPECT_NEAR(r, colour[2], 3);
        // Luma uses the limited range, in which black is 16 and white is 235.
        EXPECT_GE(yuyv[0], 16);
        EXPECT_LE(yuyv[0], 235);
    }
}

}  // namespace
