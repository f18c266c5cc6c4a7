/*
 * Runs a V4L2 capture whose frame memory comes from the hpal allocator instead of the driver.
 * start_camera does the whole set-up; after it, each capture_image is paired with a capture_qbuf,
 * which gives the slot back for refilling. capture_buf ties them together: it holds the last
 * buffer exchanged with the driver, and get_img, get_size and capture_qbuf all act on the slot it
 * names. The release helpers null what they free, so clean-up can run after a partial start or
 * twice.
 */
#include "io/camera.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/devio.h"
#include "platform/hpal.h"

namespace {

constexpr int CAMERA_NODE_COUNT = 15;  // /dev/video0 ... /dev/video14
// Must equal the length of dma_buf in the class, which is indexed up to this bound.
constexpr int RING_SIZE = 3;
constexpr int WAYLAND_BUF_SIZE = 2 * 1920 * 1080 * 4;
constexpr int OVERLAY_BUF_SIZE = 2 * 1920 * 1080 * 4;
constexpr int KPXAI_BUF_SIZE = 640 * 640 * 2;
// One YUYV frame at two bytes per pixel, 614400 bytes; it has to follow the width and height set
// in the constructor.
constexpr int FRAME_BUF_SIZE = 640 * 480 * 2;
constexpr int HPAL_FLAGS = 5;

// Counts "uvcvideo" nodes, not /dev/video numbers. Unset or non-numeric text gives 0; a negative
// number matches no node, so opening fails.
int wanted_camera_index() {
    const char* text = std::getenv("USE_CAM_INDEX");
    return text == nullptr ? 0 : std::atoi(text);
}

}  // namespace

// The null pointers and the fd of -1 let the destructor run on a camera that was never started.
Camera::Camera()
    : wayland_buf(nullptr),
      overlay_buf(nullptr),
      kpxai_buf(nullptr),
      width(640),
      height(480),
      fd(-1),
      capture_buf{},
      dma_buf{nullptr, nullptr, nullptr} {}

Camera::~Camera() {
    // The device goes first so that the driver lets go of the ring before it is freed.
    close_device();
    release_buffers();
}

// Repeats a request that a signal interrupted, so callers see -1 only for other errors.
int Camera::xioctl(int device, unsigned long request, void* arg) {
    int result;
    do {
        result = devio::ioctl(device, request, arg);
    } while (result == -1 && errno == EINTR);
    return result;
}

// On success fd stays open for the later steps. With index 1 and "uvcvideo" on video0 and video2,
// video0 raises `seen` to 1 and is closed, then video2 is taken.
int8_t Camera::open_camera_device() {
    const int wanted = wanted_camera_index();
    int seen = 0;
    for (int n = 0; n < CAMERA_NODE_COUNT; ++n) {
        char path[32];
        std::snprintf(path, sizeof path, "/dev/video%d", n);
        fd = devio::open(path, O_RDWR);
        if (fd < 0) continue;
        struct v4l2_capability cap {};
        // Returns with fd still open; start_camera's fail() closes it.
        if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == -1) return -1;
        if (std::strcmp(reinterpret_cast<const char*>(cap.driver), "uvcvideo") == 0) {
            if (seen == wanted) {
                std::printf("[INFO] USB Camera: %s\n", path);
                return 0;
            }
            ++seen;
        }
        close_device();
    }
    return -1;
}

int8_t Camera::init_camera_fmt() {
    struct v4l2_format fmt {};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = width;
    fmt.fmt.pix.height = height;
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    const int result = xioctl(fd, VIDIOC_S_FMT, &fmt);
    if (result == -1) {
        std::printf("[ERROR] VIDIOC_S_FMT Failed: %d\n", result);
        return -1;
    }
    // A camera that cannot do 30 frames per second still runs at its own rate.
    struct v4l2_streamparm parm {};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe.numerator = 1;
    parm.parm.capture.timeperframe.denominator = 30;
    if (devio::ioctl(fd, VIDIOC_S_PARM, &parm) == -1) std::perror("VIDIOC_S_PARM");
    return 0;
}

// With DMABUF memory the driver sets up slots only; the frames' memory is allocated later and
// attached when each slot is queued.
int8_t Camera::init_buffer() {
    struct v4l2_requestbuffers req {};
    req.count = RING_SIZE;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_DMABUF;
    int result = xioctl(fd, VIDIOC_REQBUFS, &req);
    if (result == -1) {
        std::printf("[ERROR] VIDIOC_REQBUFS Failed: %d\n", result);
        return -1;
    }
    // The answers are not used: the query only proves that slots 0 to 2 exist, and fails if the
    // driver granted fewer.
    for (uint32_t i = 0; i < RING_SIZE; ++i) {
        struct v4l2_buffer buf {};
        buf.index = i;
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_DMABUF;
        result = xioctl(fd, VIDIOC_QUERYBUF, &buf);
        if (result == -1) {
            std::printf("[ERROR] VIDIOC_QUERYBUF Failed: %d\n", result);
            return -1;
        }
    }
    return 0;
}

int8_t Camera::video_buffer_alloc_dmabuf(camera_dma_buffer* buffer, int size) {
    buffer->size = static_cast<uint32_t>(size);
    uint32_t alloc_id = 0;
    uint32_t phys_addr = 0;
    void* virt_addr = nullptr;
    const int result = hpal_alloc_in_user_ext(&alloc_id, static_cast<size_t>(size), &phys_addr,
                                              &virt_addr, HPAL_FLAGS, nullptr);
    // The record still has its null address and descriptor -1 here, so releasing it frees nothing.
    if (result != 0 || virt_addr == nullptr) return -1;
    std::memset(virt_addr, 0, static_cast<size_t>(size));
    buffer->alloc_id = alloc_id;
    buffer->phys_addr = phys_addr;
    buffer->virt_addr = static_cast<uint8_t*>(virt_addr);
    // A failed export leaves -1, which the driver refuses when the buffer is queued.
    uint32_t export_id = alloc_id;
    uint32_t dmabuf_fd = static_cast<uint32_t>(-1);
    hpal_export_start_in_user_ext(&export_id, static_cast<size_t>(size), phys_addr, &dmabuf_fd,
                                  nullptr);
    buffer->dmabuf_fd = static_cast<int>(dmabuf_fd);
    return 0;
}

// Memory and descriptor are tested separately because the export can fail after the allocation
// succeeded. Descriptor 0 is valid, hence >= 0.
void Camera::video_buffer_free_dmabuf(camera_dma_buffer* buffer) {
    if (buffer->virt_addr != nullptr) hpal_free_in_user_ext(buffer->alloc_id);
    if (buffer->dmabuf_fd >= 0) close(buffer->dmabuf_fd);
    buffer->virt_addr = nullptr;
    buffer->dmabuf_fd = -1;
}

// The member receives the record before the allocation is tried, so release_buffers finds it after
// a failure. It must be null on entry, or the earlier record is lost.
bool Camera::create_buffer(camera_dma_buffer*& buffer, int size) {
    buffer = new camera_dma_buffer{0, -1, 0, 0, nullptr};
    return video_buffer_alloc_dmabuf(buffer, size) == 0;
}

void Camera::release_buffer(camera_dma_buffer*& buffer) {
    if (buffer == nullptr) return;
    video_buffer_free_dmabuf(buffer);
    delete buffer;
    buffer = nullptr;
}

// Call only once the driver has let go of the ring, through stream-off or a closed device;
// otherwise it could write into freed memory.
void Camera::release_buffers() {
    release_buffer(wayland_buf);
    release_buffer(overlay_buf);
    release_buffer(kpxai_buf);
    for (camera_dma_buffer*& buffer : dma_buf) release_buffer(buffer);
}

void Camera::close_device() {
    if (fd < 0) return;
    devio::close(fd);
    fd = -1;
}

int8_t Camera::start_capture() {
    enum v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return xioctl(fd, VIDIOC_STREAMON, &type) == -1 ? -1 : 0;
}

// Stream-off also takes all buffers out of the driver's queues, which is what lets close_camera
// free the ring while the device is still open.
int8_t Camera::stop_capture() {
    enum v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return xioctl(fd, VIDIOC_STREAMOFF, &type) == -1 ? -1 : 0;
}

int8_t Camera::start_camera() {
    // Every failure below releases what was obtained so far: device first, then memory.
    auto fail = [this]() -> int8_t {
        close_device();
        release_buffers();
        return -1;
    };
    if (open_camera_device() != 0) {
        std::printf("failed to open_camera_device\n");
        return fail();
    }
    if (init_camera_fmt() != 0) {
        std::printf("failed to init_camera_fmt\n");
        return fail();
    }
    // Follows the format, since V4L2 drivers commonly refuse a format change once buffers have
    // been requested.
    if (init_buffer() != 0) {
        std::printf("failed to init_buffer\n");
        return fail();
    }
    if (!create_buffer(wayland_buf, WAYLAND_BUF_SIZE)) {
        std::fprintf(stderr, "[ERROR] Failed to Allocate DMA buffer for the wayland_buf\n");
        return fail();
    }
    if (!create_buffer(overlay_buf, OVERLAY_BUF_SIZE)) {
        std::fprintf(stderr, "[ERROR] Failed to Allocate DMA buffer for the overlay_buf\n");
        return fail();
    }
    if (!create_buffer(kpxai_buf, KPXAI_BUF_SIZE)) {
        std::fprintf(stderr, "[ERROR] Failed to Allocate DMA buffer for the kpxai_buf\n");
        return fail();
    }
    for (uint32_t i = 0; i < RING_SIZE; ++i) {
        if (!create_buffer(dma_buf[i], FRAME_BUF_SIZE)) {
            std::fprintf(stderr, "[ERROR] Failed to Allocate DMA buffer for the dma_buf\n");
            return fail();
        }
        // capture_buf doubles as the request for each slot, so after this loop it names slot 2
        // until the first frame is dequeued.
        std::memset(&capture_buf, 0, sizeof capture_buf);
        capture_buf.index = i;
        capture_buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        capture_buf.memory = V4L2_MEMORY_DMABUF;
        capture_buf.m.fd = dma_buf[i]->dmabuf_fd;
        capture_buf.length = dma_buf[i]->size;
        if (xioctl(fd, VIDIOC_QBUF, &capture_buf) == -1) return fail();
    }
    if (start_capture() != 0) return fail();
    return 0;
}

// Blocks without a time limit until a frame is ready. The result 0 stands for failure.
uint32_t Camera::capture_image() {
    // select() cannot watch a descriptor beyond its set.
    if (fd < 0 || fd >= FD_SETSIZE) return 0;
    for (;;) {
        // Rebuilt on every round because select() changes the set, and its content is unspecified
        // after an error.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        if (select(fd + 1, &readable, nullptr, nullptr, nullptr) != -1) break;
        if (errno != EINTR) return 0;
    }
    // Overwrites capture_buf with the filled slot's details. The type and memory kind it needs on
    // entry remain from the queueing in start_camera.
    if (xioctl(fd, VIDIOC_DQBUF, &capture_buf) == -1) return 0;
    const camera_dma_buffer* current = current_buffer();
    if (current == nullptr) return 0;
    // Must come before the CPU reads the frame, or stale cache lines could be seen. On failure the
    // slot is already dequeued, and capture_buf still names it for capture_qbuf.
    if (hpal_flush(current->alloc_id, 0, current->size) != 0) return 0;
    return current->phys_addr;
}

// Afterwards the driver may refill the slot, so pointers from get_img must no longer be read.
int8_t Camera::capture_qbuf() { return xioctl(fd, VIDIOC_QBUF, &capture_buf) == -1 ? -1 : 0; }

camera_dma_buffer* Camera::current_buffer() {
    // The index is unsigned, so one comparison covers the range.
    return capture_buf.index < RING_SIZE ? dma_buf[capture_buf.index] : nullptr;
}

uint8_t* Camera::get_img() {
    const camera_dma_buffer* current = current_buffer();
    return current == nullptr ? nullptr : current->virt_addr;
}

// Gives the allocated length, 614400 for a ring buffer, not the number of bytes the driver filled.
int Camera::get_size() {
    const camera_dma_buffer* current = current_buffer();
    return current == nullptr ? 0 : static_cast<int>(current->size);
}

int Camera::video_buffer_flush_dmabuf(unsigned int alloc_id, unsigned int size) {
    return hpal_flush(alloc_id, 0, size);
}

// Stream-off has to succeed first, because the memory is freed before the device closes. After
// success all pointers are null and fd is -1, so start_camera can be called again.
int8_t Camera::close_camera() {
    if (stop_capture() != 0) return -1;
    release_buffers();
    close_device();
    return 0;
}
