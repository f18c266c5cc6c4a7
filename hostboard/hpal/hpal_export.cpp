// The allocator's DMA-BUF export, the companion library's part of the allocator interface.
#include <cerrno>

#include "hostboard/hpal/hpal_pool.h"
#include "platform/hpal.h"

extern "C" int hpal_export_start_in_user_ext(uint32_t* alloc_id, size_t size, uint32_t phys_addr,
                                             uint32_t* dmabuf_fd, void* /*reserved*/) {
    if (alloc_id == nullptr || dmabuf_fd == nullptr) {
        errno = EFAULT;
        return -1;
    }
    const int fd = hostboard::export_dmabuf(*alloc_id, size, phys_addr);
    if (fd < 0) return -1;
    *dmabuf_fd = static_cast<uint32_t>(fd);
    return 0;
}
