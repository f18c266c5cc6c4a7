// The USB camera: finds the "uvcvideo" camera among /dev/video0 ... /dev/video14, sets it to
// 640x480 YUYV at 30 frames per second and captures into a ring of three physically contiguous
// buffers handed to the driver as DMA-BUF descriptors. It also owns the other contiguous buffers
// of the application: the picture memory (wayland_buf), the accelerator's input frame (kpxai_buf)
// and a reserved overlay buffer.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>

// One physically contiguous buffer.
struct camera_dma_buffer {
    uint32_t alloc_id;   // the allocator's id, for flush and free
    int dmabuf_fd;       // exported DMA-BUF descriptor, given to the camera driver
    uint32_t size;       // length in bytes
    uint32_t phys_addr;  // physical address of the first byte
    uint8_t* virt_addr;  // CPU address of the mapping
};

class Camera {
  public:
    Camera();
    // Releases whatever the camera still holds (nothing after a successful close_camera).
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // Opens and configures the camera, allocates every buffer, queues the ring and starts
    // streaming. 0 on success; -1 on failure, with everything obtained so far released.
    int8_t start_camera();
    // Waits for the next frame, dequeues it and synchronises its cache; returns the frame's
    // physical address, 0 on failure.
    uint32_t capture_image();
    // Queues the current frame's buffer back to the driver. 0 or -1.
    int8_t capture_qbuf();
    // CPU address and size of the current frame (nullptr and 0 when there is none).
    uint8_t* get_img();
    int get_size();
    // Cache synchronisation of a contiguous buffer; 0 on success.
    int video_buffer_flush_dmabuf(unsigned int alloc_id, unsigned int size);
    // Stops streaming, releases every buffer and closes the device. -1 (nothing released) when
    // stream-off fails.
    int8_t close_camera();

    camera_dma_buffer* wayland_buf;
    camera_dma_buffer* overlay_buf;
    camera_dma_buffer* kpxai_buf;

  private:
    int8_t open_camera_device();
    int8_t init_camera_fmt();
    int8_t init_buffer();
    int8_t video_buffer_alloc_dmabuf(camera_dma_buffer* buffer, int size);
    void video_buffer_free_dmabuf(camera_dma_buffer* buffer);
    int8_t start_capture();
    int8_t stop_capture();
    int xioctl(int fd, unsigned long request, void* arg);
    // Creates the record and allocates it; false (record kept for release) on failure.
    bool create_buffer(camera_dma_buffer*& buffer, int size);
    void release_buffer(camera_dma_buffer*& buffer);
    void release_buffers();
    void close_device();
    // The ring buffer that capture_buf names; nullptr before start or for an index off the ring.
    camera_dma_buffer* current_buffer();

    uint32_t width;
    uint32_t height;
    int fd;
    struct v4l2_buffer capture_buf;
    camera_dma_buffer* dma_buf[3];
};
