// Fixture of the pre-processing runtime tests: a fresh host board, an object set written by the
// set generator into a temporary directory, and pictures in the contiguous pool.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hostboard/device_node.h"
#include "hostboard/faults.h"
#include "hostboard/kpxai/kpxai_device.h"
#include "hostboard/phys_mem.h"
#include "runtime/PreRuntimeM7K.h"
#include "tests/hostboard/kpxai_test_picture.h"
#include "tools/preprocess_set.h"

namespace preruntime_test {

constexpr uint64_t AREA_END = hostboard::ACCEL_AREA_BASE + hostboard::ACCEL_AREA_SIZE;
constexpr uint64_t MIB16 = 16ULL << 20;
// The tool's object at the top of the area: data_in (map address 0) starts the window.
constexpr uint64_t DEFAULT_DATA_IN = AREA_END - MIB16;
// A picture inside a 16 MiB block of the contiguous pool, above the block's start.
constexpr uint64_t PICTURE = hostboard::CONTIG_POOL_BASE + 0x1234040;

class PreRuntimeTest : public ::testing::Test {
  public:
    void SetUp() override {
        unsetenv("HOSTBOARD_FAULTS");
        unsetenv("HOSTBOARD_KPXAI");
        setenv("HOSTBOARD_RUN_MS", "1", 1);
        hostboard::reset_faults();
        hostboard::reinstall_nodes();
        hostboard::kpxai_clear_records();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = ::testing::TempDir() + "preruntime_" + info->name() + "_" + std::to_string(getpid());
        std::filesystem::remove_all(dir_);
        write_set(preprocess_set::default_layout());
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        unsetenv("HOSTBOARD_RUN_MS");
        unsetenv("HOSTBOARD_KPXAI");
        hostboard::reset_faults();
    }

    void write_set(const std::vector<preprocess_set::Region>& layout) {
        preprocess_set::write_object_set(preprocess_set::build_object_set(layout), dir_);
    }
    std::string read_text(const std::string& name) const {
        std::ifstream file(dir_ + "/" + name, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }
    void write_text(const std::string& name, const std::string& text) const {
        std::ofstream(dir_ + "/" + name, std::ios::binary | std::ios::trunc) << text;
    }

    // Places a noise picture at a physical address and returns it.
    static std::vector<uint8_t> put_picture(uint64_t address, uint32_t seed) {
        std::vector<uint8_t> picture = kpxai_test::noise_picture(
            preprocess_set::PICTURE_WIDTH, preprocess_set::PICTURE_HEIGHT, seed);
        std::memcpy(hostboard::phys_ptr(address, picture.size()), picture.data(), picture.size());
        return picture;
    }
    static std::vector<float> expected(const std::vector<uint8_t>& picture) {
        return kpxai_test::reference_planes(picture.data(), preprocess_set::PICTURE_WIDTH,
                                            preprocess_set::PICTURE_HEIGHT);
    }
    static bool same(const void* out, uint32_t out_size, const std::vector<float>& tensor) {
        return out != nullptr && out_size == tensor.size() * sizeof(float) &&
               std::memcmp(out, tensor.data(), out_size) == 0;
    }

    // One frame of a fresh picture at `address`; true when Pre succeeds with the right tensor.
    static bool frame_ok(PreRuntime& rt, uint64_t address, uint32_t seed = 1) {
        const std::vector<uint8_t> picture = put_picture(address, seed);
        s_preproc_param_t param;
        param.input_address = address;
        void* out = nullptr;
        uint32_t out_size = 0;
        return rt.Pre(&param, &out, &out_size) == 0 && same(out, out_size, expected(picture));
    }

    std::string dir_;
};

// A runtime with the object set loaded, for the per-frame runs.
class PreRuntimePre : public PreRuntimeTest {
  public:
    void SetUp() override {
        PreRuntimeTest::SetUp();
        load();
    }
    // (Re)loads the object into a fresh runtime; the device's run time is taken at its open.
    void load() {
        rt_ = std::make_unique<PreRuntime>();
        ASSERT_EQ(rt_->Load(PREPROCESS_OBJECT_DIR, 0xFFFFFFFFULL), 0);
        hostboard::kpxai_clear_records();
    }
    uint8_t pre(uint64_t input_address, void** out, uint32_t* out_size) {
        s_preproc_param_t param;
        param.input_address = input_address;
        return rt_->Pre(&param, out, out_size);
    }
    std::unique_ptr<PreRuntime> rt_;
};

}  // namespace preruntime_test
