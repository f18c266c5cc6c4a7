// Loading the pre-processing object: placement, address-map reading, and every failure message.
#include <gtest/gtest.h>

#include <functional>

#include "tests/runtime/preruntime_fixture.h"

namespace {

using preruntime_test::AREA_END;
using preruntime_test::MIB16;
using preruntime_test::PICTURE;
using preruntime_test::PreRuntimeTest;

using PreRuntimeLoad = PreRuntimeTest;

// Expects exactly one recorded window, so the records must be cleared before each load that is
// checked. The window maps object address 0 to `target`. A failed ASSERT leaves only this helper,
// and the calling test goes on.
void expect_object_window(uint32_t size, uint64_t target) {
    const std::vector<kpxai_adrconv> windows = hostboard::kpxai_recorded_windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].window_address, 0u);
    EXPECT_EQ(windows[0].window_size, size);
    EXPECT_EQ(windows[0].target_address, target);
    EXPECT_EQ(windows[0].mode, 0);
}

// Searching resumes behind the inserted text, so a replacement that contains `from`, such as "\n"
// to "\r\n", is not replaced again. `from` must not be empty, since an empty pattern would match
// forever.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The start address 0xFFFFFFFF means that none was chosen: the object then goes to the top of the
// area. A good load prints nothing, and the frame check compares the resulting tensor byte for
// byte.
TEST_F(PreRuntimeLoad, LoadsTheToolsSetFromTheRunDirectory) {
    PreRuntime rt;
    testing::internal::CaptureStderr();
    EXPECT_EQ(rt.Load(PREPROCESS_OBJECT_DIR, 0xFFFFFFFF, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    expect_object_window(MIB16, AREA_END - MIB16);
    EXPECT_TRUE(frame_ok(rt, PICTURE));
}

TEST_F(PreRuntimeLoad, TrailingSlashLoadsTheSame) {
    for (const std::string& dir : {dir_, dir_ + "/"}) {
        SCOPED_TRACE(dir);
        // SetUp clears the records only once, and the second load would otherwise leave two
        // windows.
        hostboard::kpxai_clear_records();
        PreRuntime rt;
        ASSERT_EQ(rt.Load(dir, 0xFFFFFFFFULL), 0);
        expect_object_window(MIB16, AREA_END - MIB16);
        EXPECT_TRUE(frame_ok(rt, PICTURE));
    }
}

// The window is the end of kpx_desc rounded up to a multiple of 16 MiB, and it is placed to finish
// at the end of the area. An end of exactly 16 MiB needs one unit; a single byte more needs 32 MiB
// and moves the start down by 16 MiB.
TEST_F(PreRuntimeLoad, WindowIsTheObjectsEndRoundedUpTo16MiB) {
    const struct {
        uint64_t desc_end;
        uint32_t window;
    } cases[] = {{MIB16, MIB16}, {MIB16 + 1, 2 * MIB16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desc_end);
        std::vector<preprocess_set::Region> layout = preprocess_set::default_layout();
        // Shifts the last region so that its final byte lies just before desc_end.
        layout.back().address = c.desc_end - layout.back().size;  // kpx_desc comes last
        write_set(layout);
        hostboard::kpxai_clear_records();
        PreRuntime rt;
        ASSERT_EQ(rt.Load(dir_, 0xFFFFFFFFULL), 0);
        expect_object_window(c.window, AREA_END - c.window);
        EXPECT_TRUE(frame_ok(rt, PICTURE));
    }
}

// A given address is used as it stands, without rounding the size: the window runs from it to the
// end of the area, here the whole area less its first 16 MiB.
TEST_F(PreRuntimeLoad, GivenStartAddressOpensTheWindowToTheEndOfTheArea) {
    const uint64_t start = hostboard::ACCEL_AREA_BASE + 0x1000000;
    PreRuntime rt;
    ASSERT_EQ(rt.Load(dir_, start), 0);
    expect_object_window(static_cast<uint32_t>(AREA_END - start), start);
    EXPECT_TRUE(frame_ok(rt, PICTURE));
}

TEST_F(PreRuntimeLoad, AddressMapVariantsThatLoadTheSameObject) {
    // Read once, so that each case rewrites the original map and not the previous case's result.
    const std::string original = read_text("addr_map.txt");
    const struct {
        const char* name;
        std::function<std::string(const std::string&)> rewrite;
    } cases[] = {
        {"alias names",
         [](const std::string& map) {
             // The trailing space in each pattern ties the match to the end of the region name.
             return replace_all(replace_all(map, "orva_desc ", "desc_orva "), "kpx_desc ",
                                "desc_kpx ");
         }},
        {"unknown names, other case and blank lines",
         [](const std::string& map) {
             // Names must match whole and in case. The last line would win if kpx_descriptor
             // passed for kpx_desc, and its tiny end would then spoil the window.
             return "Kpx_desc 0x0 0x10\nweights 0 0\n\n" + map + "\nkpx_descriptor 1 1\n";
         }},
        {"an earlier line replaced by a later one",
         [](const std::string& map) { return "kpx_desc 0x123 0x456\nweight 0 0\n" + map; }},
        {"upper-case hex without 0x, CRLF line ends",
         [](const std::string& map) {
             // The prefix goes first, leaving bare hex digits; then line ends change, and one
             // address gets a capital digit.
             return replace_all(replace_all(replace_all(map, "0x", ""), "\n", "\r\n"), "c8000",
                                "C8000");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text("addr_map.txt", c.rewrite(original));
        PreRuntime rt;
        testing::internal::CaptureStderr();
        ASSERT_EQ(rt.Load(dir_, 0xFFFFFFFFULL), 0) << testing::internal::GetCapturedStderr();
        // Ends the capture when the load succeeded. The message after ASSERT_EQ is evaluated only
        // on failure, and a capture still open would abort the next pass.
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(frame_ok(rt, PICTURE));
    }
}

// A region file must have exactly the size given in the address map; one byte too many is refused
// just like one too few.
TEST_F(PreRuntimeLoad, RegionFileOneByteOffStopsLoading) {
    const struct {
        const char* file;
        int delta;
    } cases[] = {
        {"kpx_config.mem", 1}, {"kpx_config.mem", -1}, {"orva_cmd.bin", 1}, {"orva_cmd.bin", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.delta));
        // Restores the set damaged by the previous case.
        write_set(preprocess_set::default_layout());
        std::string bytes = read_text(c.file);
        if (c.delta > 0) {
            bytes.push_back('\0');
        } else {
            bytes.pop_back();
        }
        write_text(c.file, bytes);
        const std::string path = dir_ + "/" + c.file;
        PreRuntime rt;
        errno = 5;  // whatever came before, the message ends in the read's errno
        testing::internal::CaptureStderr();
        EXPECT_EQ(rt.Load(dir_, 0xFFFFFFFFULL), 1);
        // Three levels report in turn: the read, the file and the parameter step. errno is 0
        // because the size was wrong and no system call failed.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[ERROR] Failed to read " + path + ": errno=0\n[ERROR] Failed to read file " +
                      path + "\n[ERROR] Failed to write parameters. \n");
    }
}

// Each case breaks one thing after a clean setup, then compares the whole of stderr, so
// additional, missing or reordered lines fail too. Load returns 1 in each of them.
TEST_F(PreRuntimeLoad, FailuresPrintTheirMessagesAndReturnOne) {
    // Closing line shared by the failures that occur while region files are read or written to the
    // device.
    const std::string write_failed = "[ERROR] Failed to write parameters. \n";
    const struct {
        const char* name;
        std::function<void(PreRuntimeLoad&)> prepare;
        std::string expected;  // "{dir}" stands for the object directory
    } cases[] = {
        {"missing directory", [](PreRuntimeLoad& t) { std::filesystem::remove_all(t.dir_); },
         "[ERROR] Directory {dir} not found.\n"},
        {"no accelerator device",
         [](PreRuntimeLoad&) {
             // The variable must be set before the nodes are reinstalled, so that the rebuilt
             // nodes reflect it. Opening the missing device then gives ENOENT, 2.
             setenv("HOSTBOARD_KPXAI", "absent", 1);
             hostboard::reinstall_nodes();
         },
         "[ERROR] Failed to open KPX-AI Driver : errno=2\n"},
        {"memory area refused",
         [](PreRuntimeLoad&) { hostboard::set_request_fault("KPXAI_GET_MEMORY_AREA", EIO); },
         "[ERROR] Failed to run KPXAI_GET_MEMORY_AREA : errno=5\n"},
        {"missing address map",
         [](PreRuntimeLoad& t) { std::filesystem::remove(t.dir_ + "/addr_map.txt"); },
         "[ERROR] Failed to open Address Map List {dir}/addr_map.txt: errno=2\n"
         "[ERROR] Failed to read Address Map List {dir}/addr_map.txt\n"},
        {"address beyond 64 bits",
         [](PreRuntimeLoad& t) {
             // A later line overrides an earlier one, so appending is enough to replace the weight
             // entry. The address has 17 hex digits; cut to 64 bits it would become the plausible
             // 0x5cb000, which is why overflow has to be reported.
             t.write_text("addr_map.txt",
                          t.read_text("addr_map.txt") + "weight 0x100000000005cb000 0x4000\n");
         },
         "[ERROR] Value beyond 64 bits in Address Map List {dir}/addr_map.txt: "
         "weight 0x100000000005cb000 0x4000\n"
         "[ERROR] Failed to read Address Map List {dir}/addr_map.txt\n"},
        {"directory as address map",
         [](PreRuntimeLoad& t) {
             // Opening a directory in place of the map reports EISDIR, 21, unlike the 2 for a
             // missing file.
             std::filesystem::remove(t.dir_ + "/addr_map.txt");
             std::filesystem::create_directory(t.dir_ + "/addr_map.txt");
         },
         "[ERROR] Failed to open Address Map List {dir}/addr_map.txt: errno=21\n"
         "[ERROR] Failed to read Address Map List {dir}/addr_map.txt\n"},
        {"object window refused",
         [](PreRuntimeLoad&) { hostboard::set_request_fault("KPXAI_SET_ADRCONV", EINVAL); },
         "[ERROR] Failed to run KPXAI_SET_ADRCONV : errno=22\n"},
        {"map without kpx_desc gives an empty window",
         [](PreRuntimeLoad& t) {
             // Renaming the entry to "#" leaves no kpx_desc from which to take the object's end,
             // so the window size is 0 and the driver refuses it with EINVAL, 22.
             t.write_text("addr_map.txt",
                          replace_all(t.read_text("addr_map.txt"), "kpx_desc", "#"));
         },
         "[ERROR] Failed to run KPXAI_SET_ADRCONV : errno=22\n"},
        {"missing parameter information",
         [](PreRuntimeLoad& t) { std::filesystem::remove(t.dir_ + "/kpx_param_info.txt"); },
         "[ERROR] Failed to read param info file: {dir}/kpx_param_info.txt\n"},
        {"directory as parameter information",
         [](PreRuntimeLoad& t) {
             std::filesystem::remove(t.dir_ + "/kpx_param_info.txt");
             std::filesystem::create_directory(t.dir_ + "/kpx_param_info.txt");
         },
         "[ERROR] Failed to read param info file: {dir}/kpx_param_info.txt\n"},
        {"parameter information refused",
         [](PreRuntimeLoad&) { hostboard::set_request_fault("KPXAI_ASSIGN_PARAM", EIO); },
         "[ERROR] Failed to run KPXAI_ASSIGN_PARAM : errno=5apps/PreRuntimeM7K410\n"
         "[ERROR] Failed to read param info file: {dir}/kpx_param_info.txt\n"},
        {"missing region file",
         [](PreRuntimeLoad& t) { std::filesystem::remove(t.dir_ + "/weight.bin"); },
         "[ERROR] Failed to open {dir}/weight.bin: errno=2\n"
         "[ERROR] Failed to read file {dir}/weight.bin\n" +
             write_failed},
        {"directory as region file",
         [](PreRuntimeLoad& t) {
             std::filesystem::remove(t.dir_ + "/weight.bin");
             std::filesystem::create_directory(t.dir_ + "/weight.bin");
         },
         "[ERROR] Failed to open {dir}/weight.bin: errno=21\n"
         "[ERROR] Failed to read file {dir}/weight.bin\n" +
             write_failed},
        {"map without a weight line",
         [](PreRuntimeLoad& t) {
             // The file still opens, so the failure comes from the read with errno 0 and not from
             // the open.
             t.write_text("addr_map.txt", replace_all(t.read_text("addr_map.txt"), "weight", "#"));
         },
         "[ERROR] Failed to read {dir}/weight.bin: errno=0\n"
         "[ERROR] Failed to read file {dir}/weight.bin\n" +
             write_failed},
        {"absurd region size",
         [](PreRuntimeLoad& t) {
             // The size is the largest 64-bit value, so it passes the map's overflow check and has
             // to be caught when the file is read.
             t.write_text("addr_map.txt",
                          t.read_text("addr_map.txt") + "weight 0x5cb000 0xFFFFFFFFFFFFFFFF\n");
         },
         "[ERROR] Failed to read {dir}/weight.bin: errno=0\n"
         "[ERROR] Failed to read file {dir}/weight.bin\n" +
             write_failed},
        {"region placed outside the memory area",
         [](PreRuntimeLoad& t) {
             // The size still fits the file, so reading succeeds and the device's assignment is
             // what fails, with EFAULT, 14.
             t.write_text("addr_map.txt",
                          t.read_text("addr_map.txt") + "weight 0x20000000 0x4000\n");
         },
         "[ERROR] Failed to run KPXAI_ASSIGN: errno=14\n" + write_failed},
        {"region write refused",
         [](PreRuntimeLoad&) { hostboard::set_request_fault("KPXAI_ASSIGN", EIO); },
         "[ERROR] Failed to run KPXAI_ASSIGN: errno=5\n" + write_failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Running the fixture's teardown and setup by hand rebuilds the object set and clears
        // faults and environment left by the previous case. The preparation must come afterwards,
        // or it would be undone.
        TearDown();
        SetUp();
        c.prepare(*this);
        PreRuntime rt;
        testing::internal::CaptureStderr();
        EXPECT_EQ(rt.Load(dir_, 0xFFFFFFFFULL), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), replace_all(c.expected, "{dir}", dir_));
    }
}

// 0xFFFFFFFF has two roles: as an argument it asks for the start of the area, as a result it
// signals refusal. The area's end is exclusive, so 0x260000000 is refused while 0x25FFFFFC0, 64
// bytes below it, is the last aligned address accepted. 0x23FFFFFC0 is aligned as well, so only
// the range check can reject it.
TEST(PreRuntimeStartAddress, ChecksAddressesInTheArea) {
    const kpxai_data area{0x240000000ULL, 0x20000000ULL};
    const struct {
        uint64_t addr;
        uint64_t result;
        const char* message;
    } cases[] = {
        {0xFFFFFFFF, 0x240000000ULL, ""},
        {0x240000000ULL, 0x240000000ULL, ""},
        {0x25FFFFFC0ULL, 0x25FFFFFC0ULL, ""},
        {0x240000020ULL, 0xFFFFFFFF, "[ERROR] Not 64-byte aligned.\n"},
        {0x23FFFFFC0ULL, 0xFFFFFFFF, "[ERROR] Not in KPX-AI memory area.\n"},
        {0x260000000ULL, 0xFFFFFFFF, "[ERROR] Not in KPX-AI memory area.\n"},
    };
    PreRuntime rt;
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(rt.GetStartAddress(c.addr, area), c.result) << std::hex << c.addr;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

// Computes second minus first from seconds and nanoseconds: 2 s less 250000000 ns gives 1750 ms.
// Fractions of a millisecond are kept, and a second time that is earlier gives a negative result.
TEST(PreRuntimeTimeDifference, MillisecondsAcrossSecondBoundaries) {
    PreRuntime rt;
    EXPECT_DOUBLE_EQ(rt.timedifference_msec({10, 500000000}, {12, 250000000}), 1750.0);
    EXPECT_DOUBLE_EQ(rt.timedifference_msec({10, 0}, {10, 1500000}), 1.5);
    EXPECT_DOUBLE_EQ(rt.timedifference_msec({12, 0}, {10, 0}), -2000.0);
}

}  // namespace
