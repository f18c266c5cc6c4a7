// Simulated device nodes. Each open of a node gives a handle object behind a real descriptor (an
// eventfd), so the application's select()/pselect() on it are the real system calls: a handle
// raises its descriptor when it has something to read (a finished run, a filled frame).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

namespace hostboard {

// Readability of one handle's descriptor.
class Readiness {
  public:
    explicit Readiness(int fd) : fd_(fd) {}
    void raise();  // select() reports the descriptor readable
    void lower();  // ... and no longer readable
    int fd() const { return fd_; }

  private:
    int fd_;
};

class DeviceHandle {
  public:
    virtual ~DeviceHandle() = default;
    // Each returns what the kernel call would: a result and errno set on failure.
    virtual int ioctl(unsigned long request, void* arg) = 0;
    virtual ssize_t read(void* buf, size_t count);
    virtual ssize_t write(const void* buf, size_t count);
};

// Makes a handle for one open of a node; the handle may keep the Readiness.
using DeviceOpener = std::function<std::unique_ptr<DeviceHandle>(Readiness readiness)>;

// Adds (or replaces) a node such as "/dev/kpxai0".
void register_node(const std::string& path, DeviceOpener opener);
// Removes every node and registers the configured ones again from the environment; tests call it
// after changing HOSTBOARD_* variables. Handles already open stay valid.
void reinstall_nodes();

}  // namespace hostboard
