// Running the pre-processing object per frame: windows, start list, result, waits and failures.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <functional>

#include "tests/runtime/preruntime_fixture.h"

namespace {

using preruntime_test::AREA_END;
using preruntime_test::DEFAULT_DATA_IN;
using preruntime_test::MIB16;
using preruntime_test::PICTURE;
using preruntime_test::PreRuntimePre;

// The two "[TIME] " lines of a run, each with milliseconds in fixed notation with 2 decimals.
bool timing_lines(const std::string& printed) {
    // The two heads must come in this order, since the loop below reads one line for each head and
    // stops at the first mismatch.
    const std::string heads[] = {"[TIME] PreRuntime KPX-AI processing time : ",
                                 "[TIME] GetResult() Processing Time : "};
    std::istringstream lines(printed);
    std::string line;
    for (const std::string& head : heads) {
        if (!std::getline(lines, line) || line.rfind(head, 0) != 0) return false;
        const std::string value = line.substr(head.size());
        const size_t point = value.find('.');
        // Checks run left to right and stop at the first failure, so the length test on point + 3
        // must precede substr, which throws when its start is past the end. For "12.34 msec" the
        // point is at 2, the tail from 5 is " msec", the first non-digit is the point itself, and
        // the next one after it is at 5, which is point + 3. A value such as ".50 msec" fails
        // because point is 0.
        if (point == std::string::npos || point == 0 || point + 3 > value.size() ||
            value.substr(point + 3) != " msec" || value.find_first_not_of("0123456789") != point ||
            value.find_first_not_of("0123456789", point + 1) != point + 3) {
            return false;
        }
    }
    // A third line, even an empty one, makes the run's output wrong.
    return !std::getline(lines, line);
}

TEST_F(PreRuntimePre, FrameAtAContiguousBufferGivesTheNetworkInput) {
    // The expected tensor is computed from the same picture that was put at the physical address,
    // before the run, so the comparison does not depend on anything the run leaves behind.
    const std::vector<float> tensor = expected(put_picture(PICTURE, 3));
    void* out = nullptr;
    uint32_t out_size = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(pre(PICTURE, &out, &out_size), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(out_size, preprocess_set::OUTPUT_SIZE);
    EXPECT_TRUE(same(out, out_size, tensor));
    EXPECT_TRUE(timing_lines(printed)) << printed;
}

TEST_F(PreRuntimePre, WindowsAreSetOnlyForANewPhysicalAddress) {
    const uint64_t other = hostboard::CONTIG_POOL_BASE + 0x3000000;  // at a block's start
    // Rows run in order on one runtime object, and each depends on the row before: a repeated
    // address expects no windows, a changed one expects both again. Reordering the rows changes
    // what they must expect.
    const struct {
        uint64_t input;
        uint64_t block;  // target of the input window, 0 when no windows are set
    } frames[] = {{PICTURE, 0x41000000}, {PICTURE, 0}, {other, 0x43000000}, {other, 0}};
    for (size_t i = 0; i < std::size(frames); ++i) {
        SCOPED_TRACE(i);
        // Records are cleared before each frame, so the window and start counts below belong to
        // that frame alone.
        hostboard::kpxai_clear_records();
        EXPECT_TRUE(frame_ok(*rt_, frames[i].input, static_cast<uint32_t>(i + 1)));
        const auto windows = hostboard::kpxai_recorded_windows();
        if (frames[i].block == 0) {
            EXPECT_TRUE(windows.empty());
        } else {
            // The order is part of the check: mode 0 first, then mode 1. The mode 1 window spans
            // 0xD0000000 up to 0xF0000000, and its target is the start of the block holding the
            // picture, not the picture's own address.
            ASSERT_EQ(windows.size(), 2u);
            EXPECT_EQ(windows[0].mode, 0);
            EXPECT_EQ(windows[0].window_address, 0u);
            EXPECT_EQ(windows[0].window_size, MIB16);
            EXPECT_EQ(windows[0].target_address, AREA_END - MIB16);
            EXPECT_EQ(windows[1].mode, 1);
            EXPECT_EQ(windows[1].window_address, 0xD0000000u);
            EXPECT_EQ(windows[1].window_size, 0x20000000u);
            EXPECT_EQ(windows[1].target_address, frames[i].block);
        }
        // Skipping the windows must not skip the run: all four frames record exactly one start,
        // with the frame's own physical address as input.
        const auto starts = hostboard::kpxai_recorded_starts();
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].input_image.address, frames[i].input);
        EXPECT_EQ(starts[0].input_image.size, preprocess_set::INPUT_SIZE);
        EXPECT_EQ(starts[0].data_out.address, DEFAULT_DATA_IN + 0xC8000);
    }
}

// A second load opens a new device handle without windows: the next run sets them even at the
// address the previous handle had.
TEST_F(PreRuntimePre, RunAfterASecondLoadSetsTheWindowsAgain) {
    EXPECT_TRUE(frame_ok(*rt_, PICTURE, 1));
    ASSERT_EQ(rt_->Load(PREPROCESS_OBJECT_DIR, 0xFFFFFFFFULL), 0);
    // Cleared after the load, so the two windows counted below can only come from the second run.
    // Without the load, this repeated address would set none.
    hostboard::kpxai_clear_records();
    EXPECT_TRUE(frame_ok(*rt_, PICTURE, 2));
    EXPECT_EQ(hostboard::kpxai_recorded_windows().size(), 2u);
}

TEST_F(PreRuntimePre, PictureInTheProcessGoesThroughDataIn) {
    const std::vector<uint8_t> picture =
        kpxai_test::noise_picture(preprocess_set::PICTURE_WIDTH, preprocess_set::PICTURE_HEIGHT, 9);
    // SetInput takes a non-const pointer, hence the cast; the vector must outlive the Pre call.
    ASSERT_EQ(rt_->SetInput(const_cast<uint8_t*>(picture.data())), 0);
    void* out = nullptr;
    uint32_t out_size = 0;
    ASSERT_EQ(rt_->Pre(&out, &out_size, DEFAULT_DATA_IN), 0);
    EXPECT_TRUE(same(out, out_size, expected(picture)));
    EXPECT_TRUE(hostboard::kpxai_recorded_windows().empty());
}

TEST_F(PreRuntimePre, AddressWithBit47IsAPointerIntoTheProcess) {
    // Only where user addresses can have bit 47 set (the board's 48-bit user space).
    void* const wanted = reinterpret_cast<void*>(1ULL << 47);
    // MAP_FIXED_NOREPLACE asks for exactly this address without replacing an existing mapping.
    // Kernels that do not know the flag treat the address as a hint and may map elsewhere, so the
    // result is compared with the wanted address and a stray mapping is released before skipping.
    void* mapped = mmap(wanted, preprocess_set::INPUT_SIZE, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (mapped != wanted) {
        if (mapped != MAP_FAILED) munmap(mapped, preprocess_set::INPUT_SIZE);
        GTEST_SKIP() << "this machine's user addresses never have bit 47 set";
    }
    const std::vector<uint8_t> picture = kpxai_test::noise_picture(
        preprocess_set::PICTURE_WIDTH, preprocess_set::PICTURE_HEIGHT, 11);
    std::memcpy(mapped, picture.data(), picture.size());
    void* out = nullptr;
    uint32_t out_size = 0;
    ASSERT_EQ(pre(reinterpret_cast<uint64_t>(mapped), &out, &out_size), 0);
    EXPECT_TRUE(same(out, out_size, expected(picture)));
    EXPECT_TRUE(hostboard::kpxai_recorded_windows().empty());
    // The run reads its input from the data-in area, not from the process address, which is why no
    // window is needed. Using at() turns a missing start into a test failure instead of an invalid
    // read.
    EXPECT_EQ(hostboard::kpxai_recorded_starts().at(0).input_image.address, DEFAULT_DATA_IN);
    munmap(mapped, preprocess_set::INPUT_SIZE);
}

TEST_F(PreRuntimePre, FailuresLeaveTheOutputsUntouched) {
    // Messages are compared whole, with Linux errno numbers: EIO is 5, EFAULT 14 and EBUSY 16. The
    // row without a fault relies on its input address alone to make the run fail.
    const struct {
        const char* name;
        std::function<void()> fault;
        uint64_t input;
        std::string message;
    } cases[] = {
        {"object window refused", [] { hostboard::set_request_fault("KPXAI_SET_ADRCONV", EIO); },
         PICTURE, "[ERROR] Failed to run SET_ADRCONV(1) for KPX-AI input image : errno=5\n"},
        {"start refused", [] { hostboard::set_request_fault("KPXAI_START", EBUSY); }, PICTURE,
         "[ERROR] Failed to run KPXAI_START : errno=16\n"},
        {"status refused", [] { hostboard::set_request_fault("KPXAI_GET_STATUS", EIO); }, PICTURE,
         "[ERROR] Failed to run KPXAI_GET_STATUS : errno=5\n"},
        {"run ends with status -1", [] { hostboard::set_fault("run=status", true); }, PICTURE,
         "[ERROR] Failed to run KPXAI_GET_STATUS : errno=5\n"},
        {"input in no memory the windows reach", [] {}, 0x10000000,
         "[ERROR] Failed to run KPXAI_GET_STATUS : errno=5\n"},
        {"result not readable", [] { hostboard::set_request_fault("KPXAI_ASSIGN", EFAULT); },
         PICTURE, "[ERROR] Failed to run KPXAI_ASSIGN: errno=14\n[ERROR] Failed to get result.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilding the fixture by hand gives each row a fresh start within one test. The fault
        // is injected last, after the setup and the picture, so that it meets the run itself.
        TearDown();
        SetUp();
        put_picture(PICTURE, 1);
        c.fault();
        // The variable's own address is a recognisable non-null value, so a failed run that wrote
        // either null or a buffer address would be noticed; 12345 does the same for the size.
        void* out = &out;
        uint32_t out_size = 12345;
        testing::internal::CaptureStderr();
        EXPECT_EQ(pre(c.input, &out, &out_size), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(out, &out);
        EXPECT_EQ(out_size, 12345u);
    }
}

TEST_F(PreRuntimePre, RunThatNeverEndsTimesOutAfterFiveSeconds) {
    hostboard::set_fault("run=timeout", true);
    void* out = &out;
    uint32_t out_size = 12345;
    const auto begin = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    EXPECT_EQ(pre(PICTURE, &out, &out_size), 1);
    // The message carries errno=0 because running out of time is not a failed system call.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR] KPX-AI timed out : errno=0\n");
    // Only a lower bound, 10 ms under five seconds to allow for timer rounding; a slow machine may
    // take longer without failing the test.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(4990));
    EXPECT_EQ(out, &out);
    EXPECT_EQ(out_size, 12345u);
}

}  // namespace
