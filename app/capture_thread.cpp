#include "app/capture_thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "app/handover.h"
#include "app/termination.h"
#include "io/camera.h"
#include "io/image_yolov6.h"
#include "io/run_stats.h"

extern Image img;

std::atomic<bool> inference_start{false};
std::atomic<bool> img_obj_ready{false};
uint64_t capture_address = 0;
const uint8_t* capture_picture = nullptr;

namespace {

// Frames discarded after the stream starts, while the camera settles.
constexpr int frames_to_skip = 8;

// A uniform grey YUYV picture (luma 114, chroma 128): the rows below the camera picture keep it.
void fill_grey(camera_dma_buffer* buffer) {
    uint8_t* bytes = static_cast<uint8_t*>(buffer->virt_addr);
    for (uint32_t i = 0; i + 1 < buffer->size; i += 2) {
        bytes[i] = 0x72;
        bytes[i + 1] = 0x80;
    }
}

// One dequeued frame to whichever consumer is free. False when a cache flush failed.
bool hand_over(Camera* camera) {
    const unsigned char* src = camera->get_img();
    bool taken = false;
    if (!inference_start.load(std::memory_order_acquire)) {
        taken = true;
        memcpy(camera->kpxai_buf->virt_addr, src, camera->get_size());
        if (camera->video_buffer_flush_dmabuf(camera->kpxai_buf->alloc_id,
                                              camera->kpxai_buf->size) != 0) {
            return false;
        }
        inference_start.store(true, std::memory_order_release);
    }
    if (!img_obj_ready.load(std::memory_order_acquire)) {
        taken = true;
        img.camera_to_image(src, camera->get_size());
        if (camera->video_buffer_flush_dmabuf(camera->wayland_buf->alloc_id,
                                              camera->wayland_buf->size) != 0) {
            return false;
        }
        img_obj_ready.store(true, std::memory_order_release);
    }
    if (!taken) g_stats.frameDropped();
    return true;
}

// The message on standard error, and the last error of the operators' pages.
void fail(const char* message) {
    fprintf(stderr, "[ERROR] %s\n", message);
    g_stats.error(message);
}

void capture_loop(Camera* camera) {
    int skip = frames_to_skip;
    while (termination_test() == LoopState::running) {
        if (camera->capture_image() == 0) {
            fail("Failed to capture image from camera.");
            request_termination();
            return;
        }
        g_stats.frameCaptured();
        if (skip > 0) {
            --skip;
        } else if (!hand_over(camera)) {
            fail("Failed to flush a frame buffer.");
            request_termination();
            return;
        }
        if (camera->capture_qbuf() != 0) {
            fail("Failed to enqueue capture buffer.");
            request_termination();
            return;
        }
    }
}

}  // namespace

void* R_Capture_Thread(void* arg) {
    Camera* camera = static_cast<Camera*>(arg);
    printf("Capture Thread Starting\n");
    fill_grey(camera->kpxai_buf);
    capture_address = camera->kpxai_buf->phys_addr;
    capture_picture = static_cast<const uint8_t*>(camera->kpxai_buf->virt_addr);

    capture_loop(camera);

    // A frame left in kpxai_buf is analysed only if the inference thread still sees running.
    inference_start.store(true, std::memory_order_release);
    printf("Capture Thread Terminated\n");
    pthread_exit(nullptr);
}
