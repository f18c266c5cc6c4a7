// Request codes and records of the accelerator driver behind "/dev/kpxai0".
// Records are little-endian with fixed offsets; the static checks below pin the layout.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char* KPXAI_DEVICE_PATH = "/dev/kpxai0";

struct kpxai_data {
    uint64_t address;
    uint64_t size;
};

struct kpxai_adrconv {
    uint32_t window_address;  // accelerator side
    uint32_t window_size;
    uint64_t target_address;  // physical
    uint8_t mode;             // 0: object window, 1: input-image window
    uint8_t padding[7];
};

struct kpxai_param_info {
    uint32_t info_size;
    uint32_t padding;
    kpxai_data region;
};

struct kpxai_status {
    uint8_t raw[136];  // filled by the driver, never interpreted
};

// Regions handed to a start request, in the driver's order.
struct kpxai_start_list {
    kpxai_data input_image;
    kpxai_data kpx_desc;
    kpxai_data kpx_config;
    kpxai_data kpx_param;
    kpxai_data orva_desc;
    kpxai_data weight;
    kpxai_data data_out;
    kpxai_data orva_param_cmd;
    kpxai_data orva_param_desc;
    kpxai_data orva_cmd;
};

constexpr unsigned long KPXAI_ASSIGN = 0x40102E00UL;
constexpr unsigned long KPXAI_START = 0x40102E01UL;  // size field says 16; the list has 160 bytes
constexpr unsigned long KPXAI_GET_STATUS = 0x80882E03UL;
constexpr unsigned long KPXAI_ASSIGN_PARAM = 0x40182E06UL;
constexpr unsigned long KPXAI_GET_MEMORY_AREA = 0x80102E0BUL;
constexpr unsigned long KPXAI_SET_MAX_FREQ = 0x40042E0CUL;
constexpr unsigned long KPXAI_SET_ADRCONV = 0x40182E0EUL;

static_assert(sizeof(kpxai_data) == 16);
static_assert(offsetof(kpxai_data, address) == 0 && offsetof(kpxai_data, size) == 8);
static_assert(sizeof(kpxai_adrconv) == 24);
static_assert(offsetof(kpxai_adrconv, window_address) == 0);
static_assert(offsetof(kpxai_adrconv, window_size) == 4);
static_assert(offsetof(kpxai_adrconv, target_address) == 8);
static_assert(offsetof(kpxai_adrconv, mode) == 16);
static_assert(sizeof(kpxai_param_info) == 24);
static_assert(offsetof(kpxai_param_info, info_size) == 0);
static_assert(offsetof(kpxai_param_info, region) == 8);
static_assert(sizeof(kpxai_status) == 136);
static_assert(sizeof(kpxai_start_list) == 160);
static_assert(offsetof(kpxai_start_list, data_out) == 96);
static_assert(offsetof(kpxai_start_list, orva_cmd) == 144);

// The request codes carry the record sizes in bits 16..29 (START excepted, see above).
constexpr unsigned kpxai_request_size(unsigned long request) { return (request >> 16) & 0x3FFF; }
static_assert(kpxai_request_size(KPXAI_ASSIGN) == sizeof(kpxai_data));
static_assert(kpxai_request_size(KPXAI_GET_STATUS) == sizeof(kpxai_status));
static_assert(kpxai_request_size(KPXAI_ASSIGN_PARAM) == sizeof(kpxai_param_info));
static_assert(kpxai_request_size(KPXAI_GET_MEMORY_AREA) == sizeof(kpxai_data));
static_assert(kpxai_request_size(KPXAI_SET_MAX_FREQ) == sizeof(uint32_t));
static_assert(kpxai_request_size(KPXAI_SET_ADRCONV) == sizeof(kpxai_adrconv));
