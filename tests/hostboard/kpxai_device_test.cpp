// The simulated accelerator node's start-up requests, its handle lifecycle and fault controls.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "hostboard/device_node.h"
#include "hostboard/faults.h"
#include "hostboard/phys_mem.h"
#include "platform/devio.h"
#include "runtime/kpxai_driver.h"

namespace {

// Checks the node's answers to open, ioctl and close, mostly as a pair of return value and errno.
// Node set-up and faults are process-wide and come from environment variables, which explains the
// fixture's order: variables cleared first, then faults reset and nodes reinstalled. Tear-down
// repeats the same steps, so a test may change the environment without restoring it. A test that
// sets a variable must itself call the matching reset or reinstall before it opens the node.
class KpxaiDevice : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("HOSTBOARD_KPXAI");
        unsetenv("HOSTBOARD_FAULTS");
        hostboard::reset_faults();
        hostboard::reinstall_nodes();
    }
    void TearDown() override { SetUp(); }
};

TEST_F(KpxaiDevice, ReportsItsMemoryArea) {
    const int fd = devio::open(KPXAI_DEVICE_PATH, O_RDWR);
    ASSERT_GE(fd, 0);
    kpxai_data area{};
    ASSERT_EQ(devio::ioctl(fd, KPXAI_GET_MEMORY_AREA, &area), 0);
    EXPECT_EQ(area.address, hostboard::ACCEL_AREA_BASE);
    EXPECT_EQ(area.size, hostboard::ACCEL_AREA_SIZE);
    // The last page of the area can be mapped; one byte more from the same start crosses the end
    // and yields null.
    EXPECT_NE(hostboard::phys_ptr(area.address + area.size - 4096, 4096), nullptr);
    EXPECT_EQ(hostboard::phys_ptr(area.address + area.size - 4096, 4097), nullptr);
    EXPECT_EQ(devio::close(fd), 0);
}

TEST_F(KpxaiDevice, AcceptsFrequencyFactorsInItsRangeOnly) {
    const int fd = devio::open(KPXAI_DEVICE_PATH, O_RDWR);
    ASSERT_GE(fd, 0);
    const struct {
        uint32_t factor;
        // The accepted range is 1 to 8, tried at both ends and just outside. 0xFFFFFFFF would be
        // -1 if read as signed, and would then slip under a check of the upper limit alone.
        int result;
    } cases[] = {{0, -1}, {1, 0}, {2, 0}, {8, 0}, {9, -1}, {0xFFFFFFFF, -1}};
    for (const auto& c : cases) {
        uint32_t factor = c.factor;
        // A successful call need not touch errno, so it is cleared first; the success cases expect
        // it to stay 0.
        errno = 0;
        EXPECT_EQ(devio::ioctl(fd, KPXAI_SET_MAX_FREQ, &factor), c.result) << c.factor;
        EXPECT_EQ(errno, c.result == 0 ? 0 : EINVAL) << c.factor;
    }
    devio::close(fd);
}

TEST_F(KpxaiDevice, AbsentNodeCannotBeOpened) {
    setenv("HOSTBOARD_KPXAI", "absent", 1);
    // The variable takes effect when the nodes are installed, so setting it alone would leave the
    // present node in place.
    hostboard::reinstall_nodes();
    errno = 0;
    EXPECT_EQ(devio::open(KPXAI_DEVICE_PATH, O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(KpxaiDevice, UnconfiguredDeviceNodesDoNotExist) {
    errno = 0;
    EXPECT_EQ(devio::open("/dev/video7", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(KpxaiDevice, FaultsFromTheEnvironment) {
    // One list carries both kinds of fault: a request name with the errno it fails with, and a
    // named switch that changes what a request reports.
    setenv("HOSTBOARD_FAULTS", "KPXAI_SET_MAX_FREQ=EIO,memarea=zero", 1);
    hostboard::reset_faults();
    const int fd = devio::open(KPXAI_DEVICE_PATH, O_RDWR);
    ASSERT_GE(fd, 0);
    // Starts non-zero, so that a zero address afterwards must have been written by the request,
    // which itself succeeds.
    kpxai_data area{1, 1};
    ASSERT_EQ(devio::ioctl(fd, KPXAI_GET_MEMORY_AREA, &area), 0);
    EXPECT_EQ(area.address, 0u);
    // 2 is a factor the node normally accepts, so the EIO comes from the fault.
    uint32_t factor = 2;
    errno = 0;
    EXPECT_EQ(devio::ioctl(fd, KPXAI_SET_MAX_FREQ, &factor), -1);
    EXPECT_EQ(errno, EIO);
    devio::close(fd);
}

TEST_F(KpxaiDevice, FaultsSetByTests) {
    const int fd = devio::open(KPXAI_DEVICE_PATH, O_RDWR);
    ASSERT_GE(fd, 0);
    // The fault reaches a handle that is already open; setting the error to 0 further down removes
    // it.
    hostboard::set_request_fault("KPXAI_GET_MEMORY_AREA", EBUSY);
    kpxai_data area{};
    errno = 0;
    EXPECT_EQ(devio::ioctl(fd, KPXAI_GET_MEMORY_AREA, &area), -1);
    EXPECT_EQ(errno, EBUSY);
    hostboard::set_request_fault("KPXAI_GET_MEMORY_AREA", 0);
    EXPECT_EQ(devio::ioctl(fd, KPXAI_GET_MEMORY_AREA, &area), 0);
    devio::close(fd);
}

TEST_F(KpxaiDevice, EachOpenIsItsOwnHandle) {
    const int a = devio::open(KPXAI_DEVICE_PATH, O_RDWR);
    const int b = devio::open(KPXAI_DEVICE_PATH, O_RDWR);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(devio::close(a), 0);
    kpxai_data area{};
    // Closing the first handle must leave the second working.
    EXPECT_EQ(devio::ioctl(b, KPXAI_GET_MEMORY_AREA, &area), 0);
    EXPECT_EQ(devio::close(b), 0);
    errno = 0;
    EXPECT_EQ(devio::close(b), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(ErrnoNames, NamesAndNumbers) {
    EXPECT_EQ(hostboard::errno_from_name("EINVAL"), EINVAL);
    EXPECT_EQ(hostboard::errno_from_name("5"), 5);
    // Unknown and empty names both give 0, the value that also stands for no fault.
    EXPECT_EQ(hostboard::errno_from_name("bogus"), 0);
    EXPECT_EQ(hostboard::errno_from_name(""), 0);
}

}  // namespace
