// Host implementation of the device-call seam: paths and descriptors of simulated nodes go to the
// simulated board; everything else goes to the kernel.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hostboard/device_node.h"
#include "hostboard/nodes.h"
#include "platform/devio.h"

namespace hostboard {
namespace {

struct Table {
    std::mutex mutex;
    std::map<std::string, DeviceOpener> nodes;
    std::map<int, std::shared_ptr<DeviceHandle>> handles;
    bool installed = false;
};

// Never destroyed: process-wide objects may close their handles while the process exits.
Table& table() {
    static Table* t = new Table;
    return *t;
}

void ensure_installed() {
    Table& t = table();
    std::unique_lock lock(t.mutex);
    if (t.installed) return;
    t.installed = true;
    lock.unlock();
    install_nodes();
}

std::shared_ptr<DeviceHandle> handle_of(int fd) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    const auto it = t.handles.find(fd);
    return it == t.handles.end() ? nullptr : it->second;
}

}  // namespace

void Readiness::raise() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void Readiness::lower() {
    // A device call that succeeds leaves errno alone, as the kernel's would: the read of an
    // already lowered descriptor fails with EAGAIN.
    const int saved = errno;
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);  // non-blocking: clears it
    errno = saved;
}

ssize_t DeviceHandle::read(void*, size_t) {
    errno = EINVAL;
    return -1;
}

ssize_t DeviceHandle::write(const void*, size_t) {
    errno = EINVAL;
    return -1;
}

void register_node(const std::string& path, DeviceOpener opener) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    t.nodes[path] = std::move(opener);
}

void reinstall_nodes() {
    Table& t = table();
    {
        std::lock_guard lock(t.mutex);
        t.nodes.clear();
        t.installed = true;
    }
    install_nodes();
}

}  // namespace hostboard

namespace devio {

using hostboard::handle_of;
using hostboard::table;

int open(const char* path, int flags) {
    hostboard::ensure_installed();
    hostboard::DeviceOpener opener;
    {
        auto& t = table();
        std::lock_guard lock(t.mutex);
        const auto it = t.nodes.find(path);
        if (it != t.nodes.end()) opener = it->second;
    }
    if (!opener) {
        // Device nodes exist only as the simulated board configures them.
        if (std::string(path).rfind("/dev/", 0) == 0) {
            errno = ENOENT;
            return -1;
        }
        return ::open(path, flags);
    }
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return -1;
    std::shared_ptr<hostboard::DeviceHandle> handle = opener(hostboard::Readiness(fd));
    if (!handle) {
        const int err = errno;
        ::close(fd);
        errno = err != 0 ? err : ENODEV;
        return -1;
    }
    auto& t = table();
    std::lock_guard lock(t.mutex);
    t.handles[fd] = std::move(handle);
    return fd;
}

int ioctl(int fd, unsigned long request, void* arg) {
    if (auto handle = handle_of(fd)) return handle->ioctl(request, arg);
    return ::ioctl(fd, request, arg);
}

ssize_t read(int fd, void* buf, size_t count) {
    if (auto handle = handle_of(fd)) return handle->read(buf, count);
    return ::read(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count) {
    if (auto handle = handle_of(fd)) return handle->write(buf, count);
    return ::write(fd, buf, count);
}

int close(int fd) {
    std::shared_ptr<hostboard::DeviceHandle> handle;
    {
        auto& t = table();
        std::lock_guard lock(t.mutex);
        const auto it = t.handles.find(fd);
        if (it != t.handles.end()) {
            handle = std::move(it->second);
            t.handles.erase(it);
        }
    }
    // The handle (and any worker it runs) is gone before its descriptor number can be reused.
    handle.reset();
    return ::close(fd);
}

}  // namespace devio
