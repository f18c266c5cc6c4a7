// Camera capture against the host board's UVC camera nodes and allocator: camera selection, the
// start sequence and its failures, frame capture, and release of everything at close.
#include "io/camera.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "hostboard/device_node.h"
#include "hostboard/faults.h"
#include "hostboard/hpal/hpal_pool.h"
#include "hostboard/phys_mem.h"
#include "hostboard/uvc/uvc_camera.h"
#include "hostboard/uvc/yuyv.h"
#include "platform/hpal.h"
#include "scenes/moving_scene.h"

namespace {

// Bytes of one captured YUYV frame, used both for the size the camera reports and for the
// comparison with the rendered scene.
constexpr size_t FRAME = 614400;
// Size in bytes of wayland_buf and of overlay_buf, each a separate allocation.
constexpr size_t PICTURE_MEMORY = 16588800;

size_t open_descriptors() {
    size_t count = 0;
    // The iterator's own descriptor for the folder is counted as well. It is in every count alike,
    // so comparing two counts still shows a leak.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

struct Output {
    int8_t result;
    std::string out;
    std::string err;
};

// Starts the camera with both output streams captured, so that a test can compare the exact
// messages along with the result. Fetching the text ends the capture.
Output start(Camera& camera) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int8_t result = camera.start_camera();
    // Captured stdout goes to a file and is buffered, so the text is pushed out before it is read.
    std::fflush(stdout);
    Output output{result, ::testing::internal::GetCapturedStdout(),
                  ::testing::internal::GetCapturedStderr()};
    return output;
}

class CameraCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        configure("0:uvcvideo:synthetic", nullptr);
        // Counted after the nodes are installed and before any Camera exists, so the count is the
        // state that a closed camera has to return to.
        descriptors_ = open_descriptors();
    }
    void TearDown() override {
        unsetenv("HOSTBOARD_CAMERAS");
        unsetenv("HOSTBOARD_SEED");
        unsetenv("HOSTBOARD_TRUTH");
        unsetenv("USE_CAM_INDEX");
        hostboard::reset_faults();
        hostboard::reinstall_nodes();
    }
    // Sets the environment first and then resets the faults and reinstalls the nodes, so that the
    // board takes up the new values. A null index unsets USE_CAM_INDEX, which is not the same as
    // an empty one. Faults from an earlier configuration are cleared too.
    void configure(const char* cameras, const char* index) {
        setenv("HOSTBOARD_CAMERAS", cameras, 1);
        if (index == nullptr) {
            unsetenv("USE_CAM_INDEX");
        } else {
            setenv("USE_CAM_INDEX", index, 1);
        }
        unsetenv("HOSTBOARD_FAULTS");
        hostboard::reset_faults();
        hostboard::reinstall_nodes();
    }
    // Nothing of a camera is left: no contiguous buffer, no descriptor.
    void expect_released() {
        EXPECT_EQ(hostboard::hpal_live_count(), 0u);
        EXPECT_EQ(open_descriptors(), descriptors_);
    }

    size_t descriptors_ = 0;
};

// The index counts matching cameras, not device numbers: with uvcvideo at 0 and 3 and another
// driver at 1, index 1 gives /dev/video3. The driver name must match exactly, including case. Text
// that is no number acts like index 0, and video15 is outside the search even if it is the only
// camera.
TEST_F(CameraCapture, SelectsTheIndexedUvcCameraAmongVideo0To14) {
    const struct {
        const char* cameras;
        const char* index;
        const char* chosen;  // nullptr: no camera found
    } cases[] = {
        {"0:uvcvideo,1:vivid,3:uvcvideo", nullptr, "/dev/video0"},
        {"0:uvcvideo,1:vivid,3:uvcvideo", "0", "/dev/video0"},
        {"0:uvcvideo,1:vivid,3:uvcvideo", "1", "/dev/video3"},
        {"0:uvcvideo,1:vivid,3:uvcvideo", "2", nullptr},
        {"0:uvcvideo,1:vivid,3:uvcvideo", "one", "/dev/video0"},
        {"1:vivid,14:uvcvideo", nullptr, "/dev/video14"},
        {"15:uvcvideo", nullptr, nullptr},
        {"0:uvcvideo,15:uvcvideo", "1", nullptr},
        {"2:uvcvideox,5:UVCVIDEO", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cameras) + " index " + (c.index ? c.index : "unset"));
        configure(c.cameras, c.index);
        Camera camera;
        const Output output = start(camera);
        if (c.chosen == nullptr) {
            EXPECT_EQ(output.result, -1);
            EXPECT_EQ(output.out, "failed to open_camera_device\n");
        } else {
            EXPECT_EQ(output.result, 0);
            EXPECT_EQ(output.out, std::string("[INFO] USB Camera: ") + c.chosen + "\n");
            EXPECT_EQ(camera.close_camera(), 0);
        }
        // Holds for both outcomes: a start that finds no camera has to leave nothing behind
        // without close_camera being called.
        expect_released();
    }
}

TEST_F(CameraCapture, StartFailuresReportAndReleaseEverything) {
    const std::string found = "[INFO] USB Camera: /dev/video0\n";
    // The cases follow the order of the start sequence. From S_FMT on a camera has been chosen, so
    // its line comes before the error. A failed QBUF or STREAMON prints nothing further, and only
    // the result tells of it.
    const struct {
        const char* fault;  // REQUEST=ERRNO or a flag
        std::string out;
        const char* err;
    } cases[] = {
        {"VIDIOC_QUERYCAP=EIO", "failed to open_camera_device\n", ""},
        {"VIDIOC_S_FMT=EINVAL",
         found + "[ERROR] VIDIOC_S_FMT Failed: -1\nfailed to init_camera_fmt\n", ""},
        {"VIDIOC_REQBUFS=ENOMEM",
         found + "[ERROR] VIDIOC_REQBUFS Failed: -1\nfailed to init_buffer\n", ""},
        {"VIDIOC_QUERYBUF=EINVAL",
         found + "[ERROR] VIDIOC_QUERYBUF Failed: -1\nfailed to init_buffer\n", ""},
        {"hpal=exhausted", found, "[ERROR] Failed to Allocate DMA buffer for the wayland_buf\n"},
        {"VIDIOC_QBUF=EINVAL", found, ""},
        {"VIDIOC_STREAMON=EIO", found, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        setenv("HOSTBOARD_FAULTS", c.fault, 1);
        // Makes the board take up the fault just set in the environment; it also drops the one of
        // the previous case.
        hostboard::reset_faults();
        Camera camera;
        const Output output = start(camera);
        EXPECT_EQ(output.result, -1);
        EXPECT_EQ(output.out, c.out);
        EXPECT_EQ(output.err, c.err);
        // The Camera is still alive here and was not closed, so start_camera itself must have
        // undone every step before the one that failed.
        expect_released();
    }
}

TEST_F(CameraCapture, RefusedFrameRateOnlyPrintsTheSystemError) {
    hostboard::set_request_fault("VIDIOC_S_PARM", EINVAL);
    Camera camera;
    const Output output = start(camera);
    EXPECT_EQ(output.result, 0);
    EXPECT_EQ(output.err, "VIDIOC_S_PARM: Invalid argument\n");
    // A refused frame rate does not end the start; the camera has to deliver frames all the same.
    EXPECT_NE(camera.capture_image(), 0u);
    EXPECT_EQ(camera.close_camera(), 0);
    expect_released();
}

// Every request but the frame rate is repeated while interrupted.
TEST_F(CameraCapture, InterruptedRequestsAreRepeatedExceptTheFrameRate) {
    for (const char* request :
         {"VIDIOC_QUERYCAP", "VIDIOC_S_FMT", "VIDIOC_REQBUFS", "VIDIOC_QUERYBUF", "VIDIOC_QBUF",
          "VIDIOC_STREAMON", "VIDIOC_S_PARM"}) {
        SCOPED_TRACE(request);
        // The request fails twice with EINTR and then works, so a start that repeats it succeeds
        // without printing anything.
        hostboard::fail_camera_request_times(request, EINTR, 2);
        Camera camera;
        const Output output = start(camera);
        EXPECT_EQ(output.result, 0);
        EXPECT_EQ(output.err, std::string(request) == "VIDIOC_S_PARM"
                                  ? "VIDIOC_S_PARM: Interrupted system call\n"
                                  : "");
        hostboard::fail_camera_request_times("VIDIOC_DQBUF", EINTR, 3);
        EXPECT_NE(camera.capture_image(), 0u);
        hostboard::fail_camera_request_times("VIDIOC_QBUF", EINTR, 1);
        EXPECT_EQ(camera.capture_qbuf(), 0);
        hostboard::fail_camera_request_times("VIDIOC_STREAMOFF", EINTR, 1);
        EXPECT_EQ(camera.close_camera(), 0);
        // Clears what is left over. The frame rate request is tried only once, so one of its two
        // failures would otherwise still be waiting.
        hostboard::fail_camera_request_times(request, 0, 0);
        expect_released();
    }
}

TEST_F(CameraCapture, FailedOverlayAllocationStopsTheStart) {
    // Leave room for the picture memory but not for the overlay after it.
    uint32_t hog = 0, phys = 0;
    void* virt = nullptr;
    // Leaves 16588800 + 8192 bytes of the pool free. Once the picture memory is taken, at most
    // 8192 remain, far too few for an overlay of the same size.
    ASSERT_EQ(hpal_alloc_in_user_ext(&hog, hostboard::CONTIG_POOL_SIZE - PICTURE_MEMORY - 8192,
                                     &phys, &virt, 5, nullptr),
              0);
    Camera camera;
    const Output output = start(camera);
    EXPECT_EQ(output.result, -1);
    EXPECT_EQ(output.err, "[ERROR] Failed to Allocate DMA buffer for the overlay_buf\n");
    // The picture memory had been allocated by then, so a null pointer here shows that the failed
    // start gave it back. The one live buffer counted next is the test's own, which has to be
    // freed before expect_released asks for zero.
    EXPECT_EQ(camera.wayland_buf, nullptr);
    EXPECT_EQ(hostboard::hpal_live_count(), 1u);
    hpal_free_in_user_ext(hog);
    expect_released();
}

TEST_F(CameraCapture, CapturesTheSyntheticScenesFramesInOrder) {
    setenv("HOSTBOARD_SEED", "21", 1);
    const std::string truth = ::testing::TempDir() + "camera_truth.jsonl";
    setenv("HOSTBOARD_TRUTH", truth.c_str(), 1);
    // The seed and the truth path are set after SetUp installed the nodes, so these are installed
    // again to take them up.
    hostboard::reinstall_nodes();
    Camera camera;
    ASSERT_EQ(start(camera).result, 0);
    ASSERT_NE(camera.wayland_buf, nullptr);
    EXPECT_EQ(camera.wayland_buf->size, PICTURE_MEMORY);
    EXPECT_EQ(camera.overlay_buf->size, PICTURE_MEMORY);
    EXPECT_EQ(camera.kpxai_buf->size, 819200u);
    EXPECT_EQ(camera.kpxai_buf->virt_addr[819199], 0);
    // Three buffers for pictures (wayland_buf, overlay_buf and kpxai_buf) and the three that the
    // camera fills in turn.
    EXPECT_EQ(hostboard::hpal_live_count(), 6u);

    // Before the first dequeue the current frame is the last buffer queued, dma_buf[2]; the
    // camera fills its buffers in queue order, so that is the third one dequeued.
    uint8_t* const before = camera.get_img();
    std::vector<uint8_t*> frames;
    std::vector<uint32_t> addresses;
    for (int i = 0; i < 6; ++i) {
        const uint32_t address = camera.capture_image();
        ASSERT_NE(address, 0u);
        EXPECT_EQ(camera.get_size(), static_cast<int>(FRAME));
        EXPECT_EQ(camera.get_img(), hostboard::phys_ptr(address, FRAME));
        frames.push_back(camera.get_img());
        addresses.push_back(address);
        // Each buffer goes back before the next capture. With only three in the ring, six captures
        // in a row could not be served otherwise.
        ASSERT_EQ(camera.capture_qbuf(), 0);
    }
    EXPECT_EQ(before, frames[2]);
    // Every dequeue flushed the caches of the buffer it dequeued: six dequeues, two per buffer.
    for (int i = 0; i < 3; ++i) {
        const uint32_t id = hostboard::hpal_alloc_id_at(addresses[i]);
        ASSERT_NE(id, 0u);
        EXPECT_EQ(hostboard::hpal_flush_count(id), 2u) << "ring buffer " << i;
    }
    // The fourth capture comes back to the first buffer, since the ring has three.
    EXPECT_EQ(addresses[3], addresses[0]);
    EXPECT_NE(addresses[1], addresses[0]);
    EXPECT_NE(addresses[2], addresses[1]);

    // Each frame holds the scene's frame for the sequence number the truth file gives it.
    const uint32_t address = camera.capture_image();
    ASSERT_NE(address, 0u);
    std::string line;
    {
        std::ifstream lines(truth);
        // Six frames were taken in the loop and one after it, so the seventh line, the last one
        // read, belongs to the current frame.
        for (int i = 0; i < 7; ++i) ASSERT_TRUE(std::getline(lines, line));
    }
    const auto at = line.find("\"sequence\":");
    ASSERT_NE(at, std::string::npos);
    // The searched key is 11 characters long, so the number starts at + 11; stoull stops at the
    // first character that is no digit.
    const uint64_t sequence = std::stoull(line.substr(at + 11));
    // The same seed as HOSTBOARD_SEED above. With another one the rendered picture would differ
    // from the captured frame.
    scenes::MovingScene scene(21);
    cv::Mat picture;
    std::vector<cv::Rect2f> plates;
    scene.render(sequence, picture, plates);
    std::vector<uint8_t> expected(FRAME);
    hostboard::bgr_to_yuyv(picture, expected.data());
    EXPECT_EQ(std::memcmp(camera.get_img(), expected.data(), FRAME), 0);

    // Flushing a buffer the CPU wrote.
    EXPECT_EQ(camera.video_buffer_flush_dmabuf(camera.kpxai_buf->alloc_id, camera.kpxai_buf->size),
              0);
    EXPECT_EQ(hostboard::hpal_flush_count(camera.kpxai_buf->alloc_id), 1u);
    // An id that belongs to no allocation must be reported as an error.
    EXPECT_NE(camera.video_buffer_flush_dmabuf(camera.kpxai_buf->alloc_id + 1000, 1), 0);

    EXPECT_EQ(camera.close_camera(), 0);
    EXPECT_EQ(camera.wayland_buf, nullptr);
    EXPECT_EQ(camera.kpxai_buf, nullptr);
    expect_released();
    std::filesystem::remove(truth);
}

TEST_F(CameraCapture, CaptureWaitsForAsLongAsTheCameraSendsNothing) {
    hostboard::set_fault("camera=stall", true);
    Camera camera;
    ASSERT_EQ(start(camera).result, 0);
    // The capture blocks, so it runs on a thread of its own while this one watches. A future from
    // std::async waits in its destructor, so the stall has to be lifted before the test can end.
    auto frame = std::async(std::launch::async, [&camera] { return camera.capture_image(); });
    EXPECT_EQ(frame.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    hostboard::set_fault("camera=stall", false);
    ASSERT_EQ(frame.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_NE(frame.get(), 0u);
    EXPECT_EQ(camera.close_camera(), 0);
    expect_released();
}

TEST_F(CameraCapture, FailedDequeueAndRequeueAreReported) {
    Camera camera;
    ASSERT_EQ(start(camera).result, 0);
    hostboard::set_request_fault("VIDIOC_DQBUF", EIO);
    // Address 0 stands for a failed capture. Once the fault is gone the next capture works, so the
    // failure leaves the stream running.
    EXPECT_EQ(camera.capture_image(), 0u);
    hostboard::set_request_fault("VIDIOC_DQBUF", 0);
    ASSERT_NE(camera.capture_image(), 0u);
    hostboard::set_request_fault("VIDIOC_QBUF", EIO);
    EXPECT_EQ(camera.capture_qbuf(), -1);
    hostboard::set_request_fault("VIDIOC_QBUF", 0);
    // The failed requeue keeps hold of the buffer, so the same call can simply be made again.
    EXPECT_EQ(camera.capture_qbuf(), 0);
    EXPECT_EQ(camera.close_camera(), 0);
    expect_released();
}

TEST_F(CameraCapture, FailedStreamOffReleasesNothing) {
    Camera camera;
    ASSERT_EQ(start(camera).result, 0);
    hostboard::set_request_fault("VIDIOC_STREAMOFF", EIO);
    EXPECT_EQ(camera.close_camera(), -1);
    // A close that cannot stop the stream returns early with all six buffers still held. The
    // camera stays usable, and a later close does the whole release.
    EXPECT_EQ(hostboard::hpal_live_count(), 6u);
    ASSERT_NE(camera.wayland_buf, nullptr);
    EXPECT_NE(camera.capture_image(), 0u) << "the device is still open and streaming";
    hostboard::set_request_fault("VIDIOC_STREAMOFF", 0);
    EXPECT_EQ(camera.close_camera(), 0);
    expect_released();
}

TEST_F(CameraCapture, DestroyingAStartedCameraReleasesIt) {
    {
        // The inner scope ends without close_camera, so the release checked after it is the
        // destructor's work.
        Camera camera;
        ASSERT_EQ(start(camera).result, 0);
        ASSERT_NE(camera.capture_image(), 0u);
    }
    expect_released();
}

}  // namespace
