// The pre-processing runtime: loads the compiled pre-processing object into the accelerator's
// memory and runs it once per frame, turning the captured picture into the network's input tensor.
#pragma once

#include <time.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "runtime/kpxai_driver.h"

// Value of an unset float field of s_preproc_param_t: the lowest finite float.
constexpr float PREPROC_PARAM_UNSET_FLOAT = std::numeric_limits<float>::lowest();

// Parameters of one Pre() call. Every field starts unset (all bits one; the lowest float);
// only input_address is read.
struct s_preproc_param_t {
    uint32_t input_format = 0xFFFFFFFF;
    // Bit 47 clear: physical address of the picture; set: pointer into this process.
    uint64_t input_address = 0xFFFFFFFF;
    uint16_t input_width = 0xFFFF;
    uint16_t input_height = 0xFFFF;
    uint8_t resize_method = 0xFF;
    uint16_t output_width = 0xFFFF;
    uint16_t output_height = 0xFFFF;
    float channel_offset[3] = {PREPROC_PARAM_UNSET_FLOAT, PREPROC_PARAM_UNSET_FLOAT,
                               PREPROC_PARAM_UNSET_FLOAT};
    float channel_scale[3] = {PREPROC_PARAM_UNSET_FLOAT, PREPROC_PARAM_UNSET_FLOAT,
                              PREPROC_PARAM_UNSET_FLOAT};
    uint16_t crop_x = 0xFFFF;
    uint16_t crop_y = 0xFFFF;
    uint16_t crop_width = 0xFFFF;
    uint16_t crop_height = 0xFFFF;
};

// Operations that can fail return 0 for success and 1 for failure, after one "[ERROR] " line on
// the standard error stream.
class PreRuntime {
  public:
    PreRuntime() = default;
    ~PreRuntime();
    PreRuntime(const PreRuntime&) = delete;
    PreRuntime& operator=(const PreRuntime&) = delete;

    // Loads the object set in `dir`; start_addr 0xFFFFFFFF places it at the top of the
    // accelerator's memory area, any other value at that physical address. `mode` is not used.
    uint8_t Load(std::string dir, uint32_t start_addr, uint8_t mode);
    uint8_t Load(std::string dir, uint64_t start_addr);
    // Fills the region table from an addr_map.txt.
    uint8_t ReadAddrmapTxt(std::string path);
    // Reads a whole file that must hold exactly `size` bytes.
    uint8_t ReadFileData(std::vector<uint8_t>* data, std::string path, uint64_t size);
    // Hands the parameter-information text to the driver.
    uint8_t ParseParamInfo(std::string path);
    // Writes the eight region files into their regions.
    uint8_t WritePrerunData(std::string dir);
    // Writes `size` bytes of `data` at the physical `address`.
    uint8_t LoadDataToMem(std::vector<uint8_t>* data, uint64_t address, uint64_t size);

    // One frame: makes the picture at param->input_address reachable, runs the object and hands
    // out the result (valid until the next Pre() or the destruction of the instance).
    uint8_t Pre(s_preproc_param_t* param, void** out, uint32_t* out_size);
    // One run with an input address the accelerator already reaches.
    uint8_t Pre(void** out, uint32_t* out_size, uint64_t input_address);
    // Copies `size` bytes from the physical `address` into a new result buffer.
    uint8_t GetResult(uint64_t address, uint64_t size);
    // Bytes of the result that every run copies out: the loaded set's output region.
    uint64_t GetResultSize() const;
    // Writes a picture from this process into data_in.
    uint8_t SetInput(void* data);
    // Checks a start address for Load(): 0xFFFFFFFF gives the area's start; an address in the
    // area must be 64-byte aligned. Returns 0xFFFFFFFF for a rejected address.
    uint64_t GetStartAddress(uint64_t addr, kpxai_data area);
    // t1 - t0 in milliseconds.
    double timedifference_msec(struct timespec t0, struct timespec t1);

  private:
    // Regions of the address map.
    enum Region {
        KPX_CONFIG,
        ORVA_DESC,
        KPX_DESC,
        KPX_PARAM,
        WEIGHT,
        DATA_IN,
        DATA,
        DATA_OUT,
        WORK,
        ORVA_PARAM_CMD,
        ORVA_PARAM_DESC,
        ORVA_CMD,
        REGION_COUNT
    };

    // Physical range of a region after loading.
    kpxai_data physical(Region region) const;

    uint32_t window_size = 0;
    void* result_buffer = nullptr;
    uint32_t result_size = 0;
    int kpxai_fd = -1;
    uint64_t address_offset = 0;
    kpxai_data addr_map[REGION_COUNT] = {};
    kpxai_data area = {};
    uint64_t start_address = 0;
    uint64_t last_input_address = 0;
};

// The system's pre-processing runtime.
extern PreRuntime preruntime;
