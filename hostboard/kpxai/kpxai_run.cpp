/*
 * Decides whether a start list can run and, if so, converts the input picture into the float
 * planes of data_out. The checks build on one another: reachability first, then the descriptor
 * read from memory, then region placement and content, parameter information and picture geometry.
 * The first failure ends the run with its reason, and output is written only after the last check.
 * The code keeps no state between runs; everything comes from the setup and the simulated physical
 * memory.
 */
#include "hostboard/kpxai/kpxai_run.h"

#include <array>
#include <cstring>
#include <sstream>

#include "hostboard/kpxai/preproc_convert.h"
#include "hostboard/kpxai/preproc_descriptor.h"
#include "hostboard/phys_mem.h"

namespace hostboard {
namespace {

// Indexed by position in the start list, so the order must match the PREPROC_ENTRY_* constants.
constexpr const char* ENTRY_NAMES[PREPROC_ENTRY_COUNT] = {
    "input image", "kpx_desc", "kpx_config",     "kpx_param",       "orva_desc",
    "weight",      "data_out", "orva_param_cmd", "orva_param_desc", "orva_cmd"};

using Entries = std::array<kpxai_data, PREPROC_ENTRY_COUNT>;

// Views the list's named fields as an array so the checks can loop over them; the assertion
// catches a list that no longer has ten address and size pairs.
Entries entries_of(const kpxai_start_list& list) {
    static_assert(sizeof(Entries) == sizeof(kpxai_start_list));
    Entries entries;
    std::memcpy(entries.data(), &list, sizeof list);
    return entries;
}

// Every object region must lie in the object window; the input in the input window or, when it
// was written into data_in, in the object window.
std::string check_reach(const KpxaiRunSetup& setup, const Entries& entries) {
    if (!setup.object_window.in_force) return "no object window set";
    for (int i = 0; i < PREPROC_ENTRY_COUNT; ++i) {
        const kpxai_data& e = entries[i];
        const bool reached =
            setup.object_window.reaches(e.address, e.size) ||
            (i == PREPROC_ENTRY_INPUT && setup.input_window.reaches(e.address, e.size));
        if (!reached) return std::string(ENTRY_NAMES[i]) + " outside the address windows";
        // Once this has passed for all entries, the later steps use phys_ptr() on the same ranges
        // without testing for null again.
        if (phys_ptr(e.address, e.size) == nullptr) {
            return std::string(ENTRY_NAMES[i]) + " outside physical memory";
        }
    }
    return "";
}

// The object's regions must be where it was built for, with their content intact.
std::string check_placement(const KpxaiRunSetup& setup, const Entries& entries,
                            const PreprocDescriptor& desc) {
    for (int i = 0; i < PREPROC_ENTRY_COUNT; ++i) {
        const kpxai_data& e = entries[i];
        const PreprocEntry& expected = desc.entries[i];
        if (e.size != expected.size) return std::string(ENTRY_NAMES[i]) + " has the wrong size";
        if (i == PREPROC_ENTRY_INPUT) continue;  // the input may be anywhere the windows reach
        // Translates the physical address back through the window: with window address 0x1000 and
        // target 0x90000000, a region at 0x90002000 must have been built for 0x3000.
        if (setup.object_window.accelerator_address(e.address) != expected.address) {
            return std::string(ENTRY_NAMES[i]) + " is not at the address the object was built for";
        }
        // A stored checksum of 0 means the content is not compared, as for data_out, which each
        // successful run overwrites.
        if (expected.checksum != 0 &&
            fnv1a64(phys_ptr(e.address, e.size), e.size) != expected.checksum) {
            return std::string(ENTRY_NAMES[i]) + " content is corrupt";
        }
    }
    return "";
}

// Ties the text to this object twice: by the kpx_param region it was assigned with, and by the
// descriptor's identity. Each line is read as a key and a value separated by white space. Other
// keys are skipped, and the first object_id line decides.
std::string check_param_info(const KpxaiRunSetup& setup, const Entries& entries,
                             const PreprocDescriptor& desc) {
    if (!setup.param_info) return "no parameter information";
    const kpxai_data& param = entries[3];
    if (setup.param_info->region.address != param.address ||
        setup.param_info->region.size != param.size) {
        return "parameter information given for another kpx_param region";
    }
    std::istringstream text(setup.param_info->text);
    std::string line;
    while (std::getline(text, line)) {
        std::istringstream fields(line);
        std::string key;
        std::string value;
        fields >> key >> value;
        if (key != "object_id") continue;
        return value == descriptor_id(desc) ? "" : "parameter information of another object";
    }
    return "parameter information without object_id";
}

std::string check_operation(const PreprocDescriptor& desc) {
    if (desc.operation != PREPROC_OP_YUYV_TO_RGB_PLANES) return "unknown operation";
    const uint64_t width = desc.in_width;
    const uint64_t height = desc.in_height;
    // A zero height must be refused here, because height - 1 below would wrap. The width is even
    // since two YUYV pixels share one chroma pair.
    if (width == 0 || height == 0 || width % 2 != 0 || desc.in_stride < 2 * width) {
        return "bad input geometry";
    }
    if (desc.out_channels != 3 || desc.out_width != width || desc.out_height != height) {
        return "bad output geometry";
    }
    // The last line needs only its pixels, not the full stride: 640 x 480 with a stride of 1300
    // needs 1300 * 479 + 1280 = 623980 bytes.
    if (desc.entries[PREPROC_ENTRY_INPUT].size <
        uint64_t{desc.in_stride} * (height - 1) + 2 * width) {
        return "input region too small for the picture";
    }
    if (desc.entries[PREPROC_ENTRY_DATA_OUT].size < 3 * width * height * sizeof(float)) {
        return "data_out too small for the result";
    }
    return "";
}

}  // namespace

// The order matters: check_reach() makes the descriptor's memory usable, and check_placement()
// proves that the descriptor's sizes equal the list's, which lets check_operation() judge the real
// regions by the descriptor alone.
std::string execute_run(const KpxaiRunSetup& setup) {
    const Entries entries = entries_of(setup.list);
    std::string failure = check_reach(setup, entries);
    if (!failure.empty()) return failure;

    const kpxai_data& desc_region = entries[PREPROC_ENTRY_KPX_DESC];
    PreprocDescriptor desc;
    failure =
        parse_descriptor(phys_ptr(desc_region.address, desc_region.size), desc_region.size, desc);
    if (failure.empty()) failure = check_placement(setup, entries, desc);
    if (failure.empty()) failure = check_param_info(setup, entries, desc);
    if (failure.empty()) failure = check_operation(desc);
    if (!failure.empty()) return failure;

    const kpxai_data& input = entries[PREPROC_ENTRY_INPUT];
    const kpxai_data& output = entries[PREPROC_ENTRY_DATA_OUT];
    if (output.address % alignof(float) != 0) return "data_out not aligned for float";
    // The planes lie back to back, counted in floats: for 640 x 480, G starts 307200 floats after
    // R, and B another 307200 after G.
    const uint64_t plane = uint64_t{desc.out_width} * desc.out_height;
    float* out = reinterpret_cast<float*>(phys_ptr(output.address, output.size));
    yuyv_to_rgb_planes(phys_ptr(input.address, input.size), desc.in_width, desc.in_height,
                       desc.in_stride, desc.scale, out, out + plane, out + 2 * plane);
    return "";
}

}  // namespace hostboard
