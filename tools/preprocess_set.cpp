/*
 * Builds the pre-processing object set in memory and writes it to a directory. A layout, a list of
 * named regions with addresses and sizes, drives everything: the region files are filled first,
 * the descriptor then records each entry's address, size and checksum, and the descriptor's own
 * file and the parameter text come last. The address map is formatted from the same regions only
 * at writing time, so it agrees with the addresses in the descriptor.
 */
#include "tools/preprocess_set.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "hostboard/kpxai/preproc_descriptor.h"

namespace preprocess_set {
namespace {

constexpr uint64_t REGION_ALIGN = 4096;

// Start-list order of the descriptor's entries; the first is the input (data_in).
constexpr const char* ENTRY_REGIONS[hostboard::PREPROC_ENTRY_COUNT] = {
    "data_in", "kpx_desc", "kpx_config",     "kpx_param",       "orva_desc",
    "weight",  "data_out", "orva_param_cmd", "orva_param_desc", "orva_cmd"};

// Linear search in which the first match wins. The reference points into `layout`, so it is valid
// only while that vector lives unchanged.
const Region& find_region(const std::vector<Region>& layout, const std::string& name) {
    for (const Region& r : layout) {
        if (r.name == name) return r;
    }
    throw std::invalid_argument("layout has no region " + name);
}

// Content of the regions whose meaning belongs to the accelerator's compiler: reproducible bytes
// that differ per region, so that the descriptor's checksums tell regions apart.
std::vector<uint8_t> filler(const std::string& name, uint64_t size) {
    std::vector<uint8_t> bytes(size);
    // The name's hash seeds a 64-bit linear congruential generator that wraps modulo 2^64. The
    // same name and size give the same bytes on each run.
    uint64_t state = hostboard::fnv1a64(reinterpret_cast<const uint8_t*>(name.data()), name.size());
    for (uint8_t& b : bytes) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        b = static_cast<uint8_t>(state >> 56);
    }
    return bytes;
}

std::string param_info_text(const hostboard::PreprocDescriptor& desc) {
    std::ostringstream text;
    text << "# Parameter information of a pre-processing object\n"
         << "object_id " << hostboard::descriptor_id(desc) << "\n"
         << "operation yuyv_to_rgb_planes\n"
         << "input yuyv " << desc.in_width << "x" << desc.in_height << " stride " << desc.in_stride
         << "\n"
         << "output float32 planar RGB " << desc.out_channels << "x" << desc.out_height << "x"
         << desc.out_width << "\n"
         << "scale 1/255\n";
    return text.str();
}

}  // namespace

std::vector<Region> default_layout() {
    const std::vector<Region> sized = {
        {"data_in", 0, INPUT_SIZE, ""},
        {"data_out", 0, OUTPUT_SIZE, ""},
        {"data", 0, 0x10000, ""},
        {"work", 0, 0x40000, ""},
        {"kpx_config", 0, 0x1000, "kpx_config.mem"},
        {"orva_desc", 0, 0x400, "orva_desc.bin"},
        {"kpx_param", 0, 0x800, "kpx_param.bin"},
        {"weight", 0, 0x4000, "weight.bin"},
        {"orva_param_cmd", 0, 0x400, "orva_param_cmd.bin"},
        {"orva_param_desc", 0, 0x400, "orva_param_desc.bin"},
        {"orva_cmd", 0, 0x800, "orva_cmd.bin"},
        {"kpx_desc", 0, 0x200, "kpx_desc.bin"},
    };
    std::vector<Region> layout;
    uint64_t next = 0;
    for (Region r : sized) {
        r.address = next;
        // Rounds the end of the region up to the next boundary. For example, orva_desc at 0x5C9000
        // with size 0x400 ends at 0x5C9400, so kpx_param starts at 0x5CA000; an end already on a
        // boundary stays there.
        next = (next + r.size + REGION_ALIGN - 1) / REGION_ALIGN * REGION_ALIGN;
        layout.push_back(r);
    }
    return layout;
}

ObjectSet build_object_set(const std::vector<Region>& layout) {
    ObjectSet set;
    set.regions = layout;
    for (const Region& r : layout) {
        // kpx_desc is left out because its content depends on the checksums of these files.
        if (!r.file.empty() && r.name != "kpx_desc") set.files[r.file] = filler(r.name, r.size);
    }

    hostboard::PreprocDescriptor desc{};
    desc.operation = hostboard::PREPROC_OP_YUYV_TO_RGB_PLANES;
    desc.in_width = PICTURE_WIDTH;
    desc.in_height = PICTURE_HEIGHT;
    // YUYV takes two bytes per pixel, so a row is 640 * 2 = 1280 bytes.
    desc.in_stride = PICTURE_WIDTH * 2;
    desc.out_channels = 3;
    desc.out_width = PICTURE_WIDTH;
    desc.out_height = PICTURE_HEIGHT;
    desc.scale = 1.0f / 255.0f;
    for (int i = 0; i < hostboard::PREPROC_ENTRY_COUNT; ++i) {
        const Region& r = find_region(layout, ENTRY_REGIONS[i]);
        desc.entries[i].address = r.address;
        desc.entries[i].size = r.size;
        // data_in and data_out have no file and kpx_desc has no content yet, so in the default
        // layout these three entries keep the checksum 0 from the initialisation.
        const auto file = set.files.find(r.file);
        if (file != set.files.end()) {
            desc.entries[i].checksum = hostboard::fnv1a64(file->second.data(), file->second.size());
        }
    }
    // Sealing must follow the last change to the fields and precede the copy into the file bytes.
    hostboard::seal_descriptor(desc);

    const Region& desc_region = find_region(layout, "kpx_desc");
    if (desc_region.size < sizeof desc) throw std::invalid_argument("kpx_desc region too small");
    // The file has the full size of the region, with zeros after the descriptor.
    std::vector<uint8_t> desc_bytes(desc_region.size, 0);
    std::memcpy(desc_bytes.data(), &desc, sizeof desc);
    set.files[desc_region.file] = std::move(desc_bytes);
    set.param_info = param_info_text(desc);
    return set;
}

std::string addr_map_text(const std::vector<Region>& regions) {
    std::string text;
    char line[128];
    for (const Region& r : regions) {
        // With a name of up to 16 characters and values below 2^32 a line takes 39 characters,
        // well within the buffer.
        std::snprintf(line, sizeof line, "%-16s 0x%08llx 0x%08llx\n", r.name.c_str(),
                      static_cast<unsigned long long>(r.address),
                      static_cast<unsigned long long>(r.size));
        text += line;
    }
    return text;
}

void write_object_set(const ObjectSet& set, const std::string& dir) {
    // An existing directory is no error. A failure throws std::filesystem::filesystem_error, which
    // is also a std::runtime_error.
    std::filesystem::create_directories(dir);
    const auto write_file = [&dir](const std::string& name, const char* data, size_t size) {
        const std::string path = dir + "/" + name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(data, static_cast<std::streamsize>(size));
        if (!out) throw std::runtime_error("cannot write " + path);
    };
    const std::string map = addr_map_text(set.regions);
    write_file("addr_map.txt", map.data(), map.size());
    write_file("kpx_param_info.txt", set.param_info.data(), set.param_info.size());
    for (const auto& [name, bytes] : set.files) {
        write_file(name, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
}

}  // namespace preprocess_set
