// The simulated accelerator's windows, transfers and runs of the pre-processing object, driven
// through the device calls as a driver user would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/select.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hostboard/device_node.h"
#include "hostboard/faults.h"
#include "hostboard/kpxai/kpxai_device.h"
#include "hostboard/phys_mem.h"
#include "platform/devio.h"
#include "runtime/kpxai_driver.h"
#include "tests/hostboard/kpxai_test_picture.h"
#include "tools/preprocess_set.h"

namespace {

using hostboard::ACCEL_AREA_BASE;
using hostboard::ACCEL_AREA_SIZE;
using preprocess_set::INPUT_SIZE;
using preprocess_set::OUTPUT_SIZE;

// Drives the simulated accelerator from raw device calls up to complete runs. A run needs its
// address windows set, the object's regions and parameter information written into the memory
// area, and a start list naming each region; after the start the descriptor becomes readable and
// the status can be fetched. The first fixture supplies an open handle for the window and transfer
// tests, and the second builds on it by loading an object and a picture. Memory contents outlive a
// handle, so the tests that damage them depend on a fresh set-up.
constexpr uint64_t WINDOW = 16ULL << 20;
// The object's 16 MiB end exactly where the accelerator's memory area ends.
constexpr uint64_t OBJECT_BASE = ACCEL_AREA_BASE + ACCEL_AREA_SIZE - WINDOW;
constexpr uint64_t PICTURE = hostboard::CONTIG_POOL_BASE + 0x1234000;

int set_window(int fd, uint32_t window_address, uint32_t size, uint64_t target, uint8_t mode) {
    kpxai_adrconv conv{};
    conv.window_address = window_address;
    conv.window_size = size;
    conv.target_address = target;
    conv.mode = mode;
    return devio::ioctl(fd, KPXAI_SET_ADRCONV, &conv);
}

// Names the range that the next read or write on this handle will use; the transfer call itself
// carries no address.
int assign(int fd, uint64_t address, uint64_t size) {
    kpxai_data range{address, size};
    return devio::ioctl(fd, KPXAI_ASSIGN, &range);
}

// True when the range was accepted and all the bytes were taken; a short write counts as failure.
bool write_at(int fd, uint64_t address, const void* data, uint64_t size) {
    return assign(fd, address, size) == 0 &&
           devio::write(fd, data, size) == static_cast<ssize_t>(size);
}

// False on a timeout and also on an error. The split into seconds and nanoseconds turns 2000 ms
// into {2, 0} and 150 ms into {0, 150000000}.
bool wait_readable(int fd, long ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timespec timeout{ms / 1000, (ms % 1000) * 1000000};
    return pselect(fd + 1, &set, nullptr, nullptr, &timeout, nullptr) == 1;
}

class KpxaiBoard : public ::testing::Test {
  public:
    void SetUp() override {
        unsetenv("HOSTBOARD_FAULTS");
        // Must be set before the open below, because a handle keeps the run time it was opened
        // with.
        setenv("HOSTBOARD_RUN_MS", "1", 1);
        hostboard::reset_faults();
        hostboard::reinstall_nodes();
        fd_ = devio::open(KPXAI_DEVICE_PATH, O_RDWR);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        // A test that closes the handle itself sets fd_ to -1, which keeps this from closing it a
        // second time.
        if (fd_ >= 0) devio::close(fd_);
        unsetenv("HOSTBOARD_RUN_MS");
        hostboard::reset_faults();
    }
    int fd_ = -1;
};

TEST_F(KpxaiBoard, RefusesMalformedWindows) {
    // Modes 0 and 1 exist and 2 does not, and a size of 0 is refused. A window may end exactly at
    // 4 GiB, as 0xF0000000 + 0x10000000 does, but starting one byte later takes it past the 32-bit
    // range.
    const struct {
        uint32_t window_address, size;
        uint8_t mode;
        int result;
    } cases[] = {
        {0, 0x1000000, 0, 0}, {0xD0000000, 0x20000000, 1, 0}, {0, 0x1000000, 2, -1},
        {0, 0, 0, -1},        {0xF0000000, 0x10000000, 1, 0}, {0xF0000001, 0x10000000, 1, -1},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(set_window(fd_, c.window_address, c.size, OBJECT_BASE, c.mode), c.result)
            << std::hex << c.window_address << " " << c.size << " mode " << int{c.mode};
        EXPECT_EQ(errno, c.result == 0 ? 0 : EINVAL);
    }
}

TEST_F(KpxaiBoard, TransfersExactlyTheAssignedBytesOnce) {
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint64_t address = ACCEL_AREA_BASE + 0x100;
    std::vector<uint8_t> back(8, 0);

    ASSERT_TRUE(write_at(fd_, address, data.data(), data.size()));
    // The write used up the first assignment, so the read needs one of its own.
    ASSERT_EQ(assign(fd_, address, 8), 0);
    EXPECT_EQ(devio::read(fd_, back.data(), 8), 8);
    EXPECT_EQ(back, data);

    // One transfer per assignment; a transfer of another length fails and uses it up.
    errno = 0;
    EXPECT_EQ(devio::read(fd_, back.data(), 8), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(assign(fd_, address, 8), 0);
    // Seven bytes do not match the eight assigned. The failure still consumes the assignment,
    // which is why the correct write on the next line fails too.
    EXPECT_EQ(devio::write(fd_, data.data(), 7), -1);
    EXPECT_EQ(devio::write(fd_, data.data(), 8), -1);
    ASSERT_EQ(assign(fd_, address, 4), 0);
    EXPECT_EQ(devio::read(fd_, back.data(), 8), -1);
    EXPECT_EQ(hostboard::phys_ptr(address, 8)[7], 8);

    // Only the accelerator's memory area can be assigned.
    errno = 0;
    EXPECT_EQ(assign(fd_, hostboard::CONTIG_POOL_BASE, 8), -1);
    EXPECT_EQ(errno, EFAULT);
    // Starts inside the area but ends 4 bytes beyond it, so the end of the range is checked as
    // well as its start.
    EXPECT_EQ(assign(fd_, ACCEL_AREA_BASE + ACCEL_AREA_SIZE - 4, 8), -1);
}

TEST_F(KpxaiBoard, ParameterInformationNeedsItsExactLength) {
    const std::string text = "object_id 0\n";
    kpxai_param_info info{};
    info.region = {OBJECT_BASE, 0x800};
    info.info_size = 0;
    errno = 0;
    // An empty text is refused by the request itself, before anything is written.
    EXPECT_EQ(devio::ioctl(fd_, KPXAI_ASSIGN_PARAM, &info), -1);
    EXPECT_EQ(errno, EINVAL);
    info.info_size = static_cast<uint32_t>(text.size());
    ASSERT_EQ(devio::ioctl(fd_, KPXAI_ASSIGN_PARAM, &info), 0);
    // One byte too many fails and spends the assignment, so the request is repeated before the
    // write of the right length.
    EXPECT_EQ(devio::write(fd_, text.data(), text.size() + 1), -1);
    ASSERT_EQ(devio::ioctl(fd_, KPXAI_ASSIGN_PARAM, &info), 0);
    EXPECT_EQ(devio::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// A handle with the tool's object placed at the top of the memory area, its object window set
// and a picture in the contiguous pool.
class KpxaiObjectRun : public KpxaiBoard {
  public:
    void SetUp() override {
        // Comes first because it opens the handle that the steps below write through.
        KpxaiBoard::SetUp();
        set_ = preprocess_set::build_object_set(preprocess_set::default_layout());
        picture_ = kpxai_test::noise_picture(preprocess_set::PICTURE_WIDTH,
                                             preprocess_set::PICTURE_HEIGHT);
        std::memcpy(hostboard::phys_ptr(PICTURE, INPUT_SIZE), picture_.data(), INPUT_SIZE);
        ASSERT_TRUE(place_object(OBJECT_BASE, set_.param_info));
        // A known fill, so that a run which writes its result can be told from one that leaves the
        // region alone.
        std::memset(hostboard::phys_ptr(region("data_out").address + OBJECT_BASE, OUTPUT_SIZE),
                    0xAB, OUTPUT_SIZE);
        // The object window has to precede the input window, since setting it drops an input
        // window already in place.
        ASSERT_EQ(set_window(fd_, 0, WINDOW, OBJECT_BASE, 0), 0);
        // The target is the picture's address with its low 24 bits cleared, so it lies less than
        // 16 MiB below the picture. The 512 MiB window then reaches well past the picture's end.
        ASSERT_EQ(set_window(fd_, 0xD0000000, 0x20000000, PICTURE & 0xFFFFFF000000ULL, 1), 0);
    }

    const preprocess_set::Region& region(const std::string& name) const {
        for (const auto& r : set_.regions) {
            if (r.name == name) return r;
        }
        // A misspelt region name ends the test with an exception instead of yielding a wrong
        // address.
        throw std::invalid_argument(name);
    }

    // Writes the region files and the parameter information with data_in at `base`.
    bool place_object(uint64_t base, const std::string& param_info) {
        // Region addresses are offsets from the base, which lets a test load the same object at
        // another place.
        for (const auto& r : set_.regions) {
            // Regions without a file have no content to load and keep what the memory holds.
            if (r.file.empty()) continue;
            const auto& bytes = set_.files.at(r.file);
            if (!write_at(fd_, base + r.address, bytes.data(), bytes.size())) return false;
        }
        kpxai_param_info info{};
        info.info_size = static_cast<uint32_t>(param_info.size());
        // Tells the node where kpx_param was placed; the text written next must have exactly the
        // announced length.
        info.region = {base + region("kpx_param").address, region("kpx_param").size};
        return devio::ioctl(fd_, KPXAI_ASSIGN_PARAM, &info) == 0 &&
               devio::write(fd_, param_info.data(), param_info.size()) ==
                   static_cast<ssize_t>(param_info.size());
    }

    // The input has its own parameter because the picture may lie in the contiguous pool or in the
    // object's data_in. The other entries are given by position, so their order must match the
    // fields of the list.
    kpxai_start_list start_list(uint64_t base, uint64_t input) const {
        const auto at = [&](const char* name) {
            return kpxai_data{base + region(name).address, region(name).size};
        };
        return {{input, INPUT_SIZE},   at("kpx_desc"), at("kpx_config"), at("kpx_param"),
                at("orva_desc"),       at("weight"),   at("data_out"),   at("orva_param_cmd"),
                at("orva_param_desc"), at("orva_cmd")};
    }

    // Starts, waits for the end and returns GET_STATUS's result with the status record.
    int run(const kpxai_start_list& list, hostboard::KpxaiRunStatus& status) {
        kpxai_start_list copy = list;
        // -2 and -3 mark a refused start and a run that did not end within 2 s, so neither is
        // mistaken for the -1 of a run that ended in failure.
        if (devio::ioctl(fd_, KPXAI_START, &copy) != 0) return -2;
        if (!wait_readable(fd_, 2000)) return -3;
        kpxai_status raw{};
        const int result = devio::ioctl(fd_, KPXAI_GET_STATUS, &raw);
        // Copied whatever the result was, because a failed run puts its reason in the same record.
        std::memcpy(&status, &raw, sizeof status);
        return result;
    }

    std::vector<uint8_t> data_out() const {
        const uint8_t* p =
            hostboard::phys_ptr(OBJECT_BASE + region("data_out").address, OUTPUT_SIZE);
        // Returns a copy, so that a snapshot taken before a run stays unchanged while the region
        // is written.
        return {p, p + OUTPUT_SIZE};
    }

    preprocess_set::ObjectSet set_;
    std::vector<uint8_t> picture_;
};

TEST_F(KpxaiObjectRun, ConvertsThePictureIntoDataOut) {
    hostboard::KpxaiRunStatus status{};
    ASSERT_EQ(run(start_list(OBJECT_BASE, PICTURE), status), 0) << status.reason;
    EXPECT_EQ(status.result, 0);
    const std::vector<float> expected = kpxai_test::reference_planes(
        picture_.data(), preprocess_set::PICTURE_WIDTH, preprocess_set::PICTURE_HEIGHT);
    const std::vector<uint8_t> out = data_out();
    EXPECT_EQ(std::memcmp(out.data(), expected.data(), OUTPUT_SIZE), 0);
}

TEST_F(KpxaiObjectRun, PictureWrittenIntoDataInRunsThroughTheObjectWindow) {
    // data_in sits at offset 0 of the object, so the object's base address doubles as the input
    // address.
    ASSERT_TRUE(write_at(fd_, OBJECT_BASE, picture_.data(), INPUT_SIZE));
    ASSERT_EQ(set_window(fd_, 0, WINDOW, OBJECT_BASE, 0), 0);  // drops the input window
    hostboard::KpxaiRunStatus status{};
    ASSERT_EQ(run(start_list(OBJECT_BASE, OBJECT_BASE), status), 0) << status.reason;
}

TEST_F(KpxaiObjectRun, FailedRunsEndWithStatusMinusOneAndLeaveDataOutAlone) {
    // Changes a single bit, the smallest damage a checksum has to notice.
    const auto flip = [](uint64_t address) { hostboard::phys_ptr(address, 1)[0] ^= 0x01; };
    // Each change receives the fixture and the start list after a fresh set-up, and spoils one of
    // them or the memory behind them. The reason is the part of the message expected from the
    // status record.
    const struct {
        const char* name;
        std::function<void(KpxaiObjectRun&, kpxai_start_list&)> change;
        const char* reason;
    } cases[] = {
        {"input window dropped by a new object window",
         [](KpxaiObjectRun& t, kpxai_start_list&) { set_window(t.fd_, 0, WINDOW, OBJECT_BASE, 0); },
         "input image outside the address windows"},
        {"input beyond the input window",
         [](KpxaiObjectRun&, kpxai_start_list& l) { l.input_image.address += 0x20000000; },
         "input image outside the address windows"},
        {"region below the object window",
         [](KpxaiObjectRun&, kpxai_start_list& l) { l.weight.address = OBJECT_BASE - 0x10000; },
         "weight outside the address windows"},
        {"data_out past the object window",
         [](KpxaiObjectRun&, kpxai_start_list& l) { l.data_out.size = WINDOW; },
         "data_out outside the address windows"},
        {"descriptor missing",
         [](KpxaiObjectRun&, kpxai_start_list& l) {
             // A zeroed region must be reported as having no descriptor, unlike the next case,
             // where a single flipped bit gives a checksum mismatch.
             std::memset(hostboard::phys_ptr(l.kpx_desc.address, l.kpx_desc.size), 0,
                         l.kpx_desc.size);
         },
         "no descriptor in kpx_desc"},
        {"descriptor corrupt",
         [&](KpxaiObjectRun&, kpxai_start_list& l) { flip(l.kpx_desc.address + 40); },
         "descriptor checksum mismatch"},
        {"object written 4 KiB higher than it was built for",
         [](KpxaiObjectRun& t, kpxai_start_list& l) {
             // The regions, the parameter information and the start list all move up together, so
             // they agree with each other and conflict only with the address recorded when the
             // object was built.
             ASSERT_TRUE(t.place_object(OBJECT_BASE + 0x1000, t.set_.param_info));
             l = t.start_list(OBJECT_BASE + 0x1000, l.input_image.address);
         },
         "is not at the address the object was built for"},
        {"region content corrupt",
         [&](KpxaiObjectRun&, kpxai_start_list& l) { flip(l.weight.address + 100); },
         "weight content is corrupt"},
        {"input size other than the object's",
         [](KpxaiObjectRun&, kpxai_start_list& l) { l.input_image.size -= 2; },
         "input image has the wrong size"},
        {"parameter information of another object",
         [](KpxaiObjectRun& t, kpxai_start_list&) {
             // The regions are rewritten unchanged; the text naming a different object id is the
             // sole difference.
             ASSERT_TRUE(t.place_object(OBJECT_BASE, "object_id 0123456789abcdef\n"));
         },
         "parameter information of another object"},
        {"status fault",
         [](KpxaiObjectRun&, kpxai_start_list&) { hostboard::set_fault("run=status", true); },
         "run failed (fault control)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs the fixture by hand for each case, because the changes leave damaged memory,
        // altered windows or an active fault behind. The framework's own set-up is closed by the
        // first pass, and its tear-down later closes the last one.
        TearDown();
        SetUp();
        const std::vector<uint8_t> before = data_out();
        kpxai_start_list list = start_list(OBJECT_BASE, PICTURE);
        // Applied after the list is built, so that a case can edit or replace its entries.
        c.change(*this, list);
        hostboard::KpxaiRunStatus status{};
        errno = 0;
        // -1 rather than -2 means the start was accepted: these errors appear in the status once
        // the run has ended, not at the start.
        EXPECT_EQ(run(list, status), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(status.result, -1);
        EXPECT_NE(std::string(status.reason).find(c.reason), std::string::npos) << status.reason;
        EXPECT_TRUE(data_out() == before);
    }
}

TEST_F(KpxaiObjectRun, ReadableOnlyAfterTheRunTime) {
    setenv("HOSTBOARD_RUN_MS", "150", 1);
    devio::close(fd_);
    fd_ = devio::open(KPXAI_DEVICE_PATH, O_RDWR);  // the run time is taken at open
    // The windows and parameter information were given through the handle just closed, so the new
    // one is prepared from the beginning.
    ASSERT_TRUE(place_object(OBJECT_BASE, set_.param_info));
    ASSERT_EQ(set_window(fd_, 0, WINDOW, OBJECT_BASE, 0), 0);
    ASSERT_EQ(set_window(fd_, 0xD0000000, 0x20000000, PICTURE & 0xFFFFFF000000ULL, 1), 0);

    kpxai_start_list list = start_list(OBJECT_BASE, PICTURE);
    // The second pass starts again with the same windows and shows that a new start takes back the
    // readiness left by the first run.
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(devio::ioctl(fd_, KPXAI_START, &list), 0);
        // A timeout of 0 only polls. With 150 ms of run time the descriptor must not be ready
        // straight after the start.
        EXPECT_FALSE(wait_readable(fd_, 0));
        kpxai_status status{};
        errno = 0;
        EXPECT_EQ(devio::ioctl(fd_, KPXAI_GET_STATUS, &status), -1);
        EXPECT_EQ(errno, EBUSY);
        EXPECT_EQ(devio::ioctl(fd_, KPXAI_START, &list), -1);  // one run at a time
        EXPECT_EQ(errno, EBUSY);
        ASSERT_TRUE(wait_readable(fd_, 2000));
        EXPECT_EQ(devio::ioctl(fd_, KPXAI_GET_STATUS, &status), 0);
        EXPECT_TRUE(wait_readable(fd_, 0));  // stays readable until the next start
    }
}

TEST_F(KpxaiObjectRun, HungRunNeverBecomesReadableAndClosesCleanly) {
    // The start still succeeds under this fault; what never arrives is the end of the run.
    hostboard::set_fault("run=timeout", true);
    kpxai_start_list list = start_list(OBJECT_BASE, PICTURE);
    ASSERT_EQ(devio::ioctl(fd_, KPXAI_START, &list), 0);
    // 200 ms is far beyond the 1 ms run time the fixture sets, so an ordinary run would have
    // finished by then.
    EXPECT_FALSE(wait_readable(fd_, 200));
    // Closing has to return although the run is still pending.
    EXPECT_EQ(devio::close(fd_), 0);
    fd_ = -1;
}

}  // namespace
