// Device-call seam: every open, ioctl, read, write and close on a device node goes through here.
// On the board these are the kernel's calls; on the host the simulated board answers them with
// real descriptors, so select() and pselect() work unchanged on both.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace devio {

int open(const char* path, int flags);
int ioctl(int fd, unsigned long request, void* arg);
ssize_t read(int fd, void* buf, size_t count);
ssize_t write(int fd, const void* buf, size_t count);
int close(int fd);

}  // namespace devio
