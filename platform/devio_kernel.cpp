// Board implementation of the device-call seam: straight to the kernel.
#include "platform/devio.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace devio {

int open(const char* path, int flags) { return ::open(path, flags); }
int ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
ssize_t read(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }
ssize_t write(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }
int close(int fd) { return ::close(fd); }

}  // namespace devio
