// The capture thread's hand-over on the simulated board's camera: the first eight frames are
// discarded, a busy consumer misses frames, and the rows below the camera picture stay grey.
#include "app/handover.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/capture_thread.h"
#include "app/termination.h"
#include "hostboard/device_node.h"
#include "hostboard/faults.h"
#include "hostboard/uvc/yuyv.h"
#include "io/camera.h"
#include "io/image_yolov6.h"
#include "io/run_stats.h"
#include "scenes/moving_scene.h"

extern Image img;

namespace {

constexpr size_t FRAME = 640 * 480 * 2;
constexpr uint64_t SEED = 33;

bool wait_until(const std::atomic<bool>& flag, bool value) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (flag.load(std::memory_order_acquire) != value) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        usleep(1000);
    }
    return true;
}

class HandOver : public ::testing::Test {
protected:
    void SetUp() override {
        truth = std::filesystem::temp_directory_path() / ("handover-" + std::to_string(getpid()));
        setenv("HOSTBOARD_CAMERAS", "0:uvcvideo:synthetic", 1);
        setenv("HOSTBOARD_SEED", std::to_string(SEED).c_str(), 1);
        setenv("HOSTBOARD_TRUTH", truth.c_str(), 1);
        hostboard::reset_faults();
        hostboard::reinstall_nodes();
        ASSERT_EQ(camera.start_camera(), 0);
        inference_alloc_id = camera.kpxai_buf->alloc_id;
        img.init(640, 480, 2, 1920, 1080, 4, camera.wayland_buf->virt_addr);
        ASSERT_EQ(sem_init(&terminate_req_sem, 0, 1), 0);
        inference_start = false;
        img_obj_ready = false;
        before_start();
        ASSERT_EQ(pthread_create(&thread, nullptr, R_Capture_Thread, &camera), 0);
        started = true;
    }
    void TearDown() override {
        request_termination();
        if (started) pthread_join(thread, nullptr);
        EXPECT_TRUE(inference_start.load());  // left set for the inference thread to see
        sem_destroy(&terminate_req_sem);
        camera.kpxai_buf->alloc_id = inference_alloc_id;
        camera.close_camera();
        unsetenv("HOSTBOARD_TRUTH");
        std::filesystem::remove(truth);
    }

    // Sequence numbers of the frames delivered so far, in delivery order, from the truth file.
    std::vector<uint64_t> delivered_sequences() {
        std::ifstream lines(truth);
        std::vector<uint64_t> sequences;
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find("\"sequence\":");
            if (at != std::string::npos) sequences.push_back(std::stoull(line.substr(at + 11)));
        }
        return sequences;
    }

    // Which delivered frame (from 0) `pixels` holds, or -1. Searched from the newest delivery:
    // the frames in the hand-over buffers are recent ones.
    long delivery_shown_in(const uint8_t* pixels) {
        const std::vector<uint64_t> sequences = delivered_sequences();
        scenes::MovingScene scene(SEED);
        cv::Mat picture;
        std::vector<cv::Rect2f> plates;
        std::vector<uint8_t> expected(FRAME);
        for (size_t n = sequences.size(); n-- > 0;) {
            scene.render(sequences[n], picture, plates);
            hostboard::bgr_to_yuyv(picture, expected.data());
            if (std::memcmp(pixels, expected.data(), FRAME) == 0) return static_cast<long>(n);
        }
        return -1;
    }

    const uint8_t* inference_picture() { return camera.kpxai_buf->virt_addr; }
    const uint8_t* shown_picture() { return img.complete_img(img.get_buf_id()); }

    // Called after the camera and the picture are ready, before the capture thread starts.
    virtual void before_start() {}

    std::filesystem::path truth;
    Camera camera;
    unsigned int inference_alloc_id = 0;  // restored before the camera releases its buffers
    pthread_t thread{};
    bool started = false;
};

// The inference buffer's cache flush fails: its allocation id is one the allocator never gives.
class HandOverFlushFails : public HandOver {
protected:
    void before_start() override {
        camera.kpxai_buf->alloc_id = 0;
        testing::internal::CaptureStderr();
    }
};

TEST_F(HandOver, FirstEightFramesReachNeitherConsumer) {
    ASSERT_TRUE(wait_until(inference_start, true));
    ASSERT_TRUE(wait_until(img_obj_ready, true));
    EXPECT_EQ(delivery_shown_in(inference_picture()), 8);
    EXPECT_EQ(delivery_shown_in(shown_picture()), 8);
}

TEST_F(HandOver, RowsBelowTheCameraPictureStayGrey) {
    ASSERT_TRUE(wait_until(inference_start, true));
    for (int frame = 0; frame < 3; ++frame) {
        inference_start.store(false, std::memory_order_release);
        ASSERT_TRUE(wait_until(inference_start, true));
    }
    const uint8_t* fill = inference_picture() + FRAME;
    for (size_t i = 0; i < 640 * 160 * 2; i += 2) {
        ASSERT_EQ(fill[i], 0x72) << i;
        ASSERT_EQ(fill[i + 1], 0x80) << i;
    }
    EXPECT_EQ(capture_address, camera.kpxai_buf->phys_addr);
}

TEST_F(HandOver, BusyConsumerMissesFramesTheOtherStillGets) {
    ASSERT_TRUE(wait_until(inference_start, true));
    ASSERT_TRUE(wait_until(img_obj_ready, true));
    const long analysed = delivery_shown_in(inference_picture());
    // The inference thread stays busy while the image thread takes three more pictures.
    long shown = delivery_shown_in(shown_picture());
    for (int i = 0; i < 3; ++i) {
        img_obj_ready.store(false, std::memory_order_release);
        ASSERT_TRUE(wait_until(img_obj_ready, true));
        const long next = delivery_shown_in(shown_picture());
        EXPECT_GT(next, shown);
        shown = next;
    }
    EXPECT_EQ(delivery_shown_in(inference_picture()), analysed);
    // Freed, it gets the first frame after that, which is newer than every frame it missed.
    inference_start.store(false, std::memory_order_release);
    ASSERT_TRUE(wait_until(inference_start, true));
    EXPECT_GT(delivery_shown_in(inference_picture()), shown);
}

// Like every other failure of the worker threads, a failed flush says so on standard error and
// on the operators' pages, requests termination and ends the thread.
TEST_F(HandOverFlushFails, FailedFlushIsReportedAndEndsTheThread) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int value = 1;
    while (sem_getvalue(&terminate_req_sem, &value) == 0 && value == 1 &&
           std::chrono::steady_clock::now() < deadline) {
        usleep(1000);
    }
    if (value != 1) {
        pthread_join(thread, nullptr);
        started = false;
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_NE(value, 1) << "the capture thread requested no termination";
    EXPECT_EQ(errors, "[ERROR] Failed to flush a frame buffer.\n");
    EXPECT_EQ(g_stats.lastError().text, "Failed to flush a frame buffer.");
}

}  // namespace
