// C declarations of the board's contiguous-memory allocator (libhpal.so.1, libhpalbuf.so.1).
// On the host the simulated board provides them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Every call returns 0 on success and -1 with errno set on failure.

// Allocates a physically contiguous region; fills its id, 32-bit physical address and CPU mapping
// (all three zero on failure). `flags` selects the mapping's attributes: 5 is a cached mapping
// whose region may be exported.
int hpal_alloc_in_user_ext(uint32_t* alloc_id, size_t size, uint32_t* phys_addr, void** virt_addr,
                           int flags, void* reserved);
// Exports the region as a DMA-BUF descriptor; the caller closes the descriptor.
int hpal_export_start_in_user_ext(uint32_t* alloc_id, size_t size, uint32_t phys_addr,
                                  uint32_t* dmabuf_fd, void* reserved);
// Makes the CPU view of [offset, offset + size) and memory agree, in both directions.
int hpal_flush(uint32_t alloc_id, size_t offset, size_t size);
// Returns the region.
int hpal_free_in_user_ext(uint32_t alloc_id);

#ifdef __cplusplus
}
#endif
