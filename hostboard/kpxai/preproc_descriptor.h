// The pre-processing object's descriptor, the content of its kpx_desc region. It names the
// operation and records, for every entry of a start list, the accelerator address and size the
// object was built for and a checksum of the region's content. The device checks it at every
// start: an object that is missing, damaged, or written at other addresses than it was built for
// does not run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hostboard {

// YUYV 4:2:2 picture -> three float32 planes R, G, B, each value scaled.
constexpr uint32_t PREPROC_OP_YUYV_TO_RGB_PLANES = 1;
constexpr uint32_t PREPROC_DESCRIPTOR_VERSION = 1;
constexpr char PREPROC_DESCRIPTOR_MAGIC[8] = {'K', 'P', 'X', 'P', 'R', 'E', 'P', '1'};

// Entries in start-list order: input image, kpx_desc, kpx_config, kpx_param, orva_desc, weight,
// data_out, orva_param_cmd, orva_param_desc, orva_cmd.
constexpr int PREPROC_ENTRY_COUNT = 10;
constexpr int PREPROC_ENTRY_INPUT = 0;
constexpr int PREPROC_ENTRY_KPX_DESC = 1;
constexpr int PREPROC_ENTRY_DATA_OUT = 6;

struct PreprocEntry {
    uint64_t address;   // accelerator address (for the input: that of data_in)
    uint64_t size;      // bytes
    uint64_t checksum;  // of the region's content; 0 for the input, data_out and kpx_desc itself
};

// Little-endian, stored at the start of the kpx_desc region; the rest of the region is zero.
struct PreprocDescriptor {
    char magic[8];
    uint32_t version;
    uint32_t operation;
    uint32_t in_width;
    uint32_t in_height;
    uint32_t in_stride;  // bytes per input line
    uint32_t out_channels;
    uint32_t out_width;
    uint32_t out_height;
    float scale;
    uint32_t reserved;
    PreprocEntry entries[PREPROC_ENTRY_COUNT];
    uint64_t checksum;  // of every byte before it
};
static_assert(sizeof(PreprocDescriptor) == 296);
static_assert(offsetof(PreprocDescriptor, entries) == 48);

// 64-bit FNV-1a.
uint64_t fnv1a64(const uint8_t* data, size_t size);

// Fills in magic, version and checksum of a descriptor whose other fields are set.
void seal_descriptor(PreprocDescriptor& desc);

// Reads a descriptor from the start of a kpx_desc region of `size` bytes. Returns an empty string
// when it is well formed, otherwise what is wrong with it.
std::string parse_descriptor(const uint8_t* region, uint64_t size, PreprocDescriptor& desc);

// The identity of an object, as its parameter information names it: the descriptor's checksum
// in 16 lower-case hex digits.
std::string descriptor_id(const PreprocDescriptor& desc);

}  // namespace hostboard
