// A pre-processing object set for the accelerator: YUYV 640x640 at the input address into three
// float32 planes R, G, B (scaled 1/255) in data_out. It consists of addr_map.txt with all twelve
// regions, kpx_param_info.txt and the eight region files, each exactly its region's size.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace preprocess_set {

constexpr uint32_t PICTURE_WIDTH = 640;
constexpr uint32_t PICTURE_HEIGHT = 640;
constexpr uint64_t INPUT_SIZE = uint64_t{PICTURE_WIDTH} * PICTURE_HEIGHT * 2;  // YUYV
constexpr uint64_t OUTPUT_SIZE = 3 * uint64_t{PICTURE_WIDTH} * PICTURE_HEIGHT * sizeof(float);

// One region of the address map; `file` is empty for the four regions without a file.
struct Region {
    std::string name;
    uint64_t address;  // accelerator address
    uint64_t size;
    std::string file;
};

struct ObjectSet {
    std::vector<Region> regions;                        // addr_map.txt, in this order
    std::map<std::string, std::vector<uint8_t>> files;  // region file name -> content
    std::string param_info;                             // kpx_param_info.txt
};

// The tool's layout: the twelve regions packed on 4 KiB boundaries from accelerator address 0,
// data_in first and kpx_desc last, so that the object window ends right after the descriptor.
std::vector<Region> default_layout();

// The set for a layout that names all twelve regions; the descriptor is built from the layout.
// Throws std::invalid_argument when a region is missing or kpx_desc cannot hold the descriptor.
ObjectSet build_object_set(const std::vector<Region>& layout);

// Text of addr_map.txt: one "name address size" line per region, in hex.
std::string addr_map_text(const std::vector<Region>& regions);

// Writes the set into `dir` (created with its parents when missing). Throws std::runtime_error.
void write_object_set(const ObjectSet& set, const std::string& dir);

}  // namespace preprocess_set
