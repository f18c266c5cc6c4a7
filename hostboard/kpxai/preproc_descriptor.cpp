/*
 * Seals and verifies object descriptors with one shared header checksum, which also serves,
 * printed in hex, as the object's identity.
 */
#include "hostboard/kpxai/preproc_descriptor.h"

#include <cstdio>
#include <cstring>

namespace hostboard {

uint64_t fnv1a64(const uint8_t* data, size_t size) {
    uint64_t hash = 0xCBF29CE484222325ULL;
    for (size_t i = 0; i < size; ++i) {
        hash ^= data[i];
        hash *= 0x100000001B3ULL;
    }
    return hash;
}

namespace {

// Covers the 288 bytes before the checksum field, so the stored value never feeds into itself.
uint64_t header_checksum(const PreprocDescriptor& desc) {
    return fnv1a64(reinterpret_cast<const uint8_t*>(&desc), offsetof(PreprocDescriptor, checksum));
}

}  // namespace

void seal_descriptor(PreprocDescriptor& desc) {
    std::memcpy(desc.magic, PREPROC_DESCRIPTOR_MAGIC, sizeof desc.magic);
    desc.version = PREPROC_DESCRIPTOR_VERSION;
    desc.reserved = 0;
    // Computed last, because it covers the magic, version and reserved fields set above; changing
    // any field afterwards requires sealing again.
    desc.checksum = header_checksum(desc);
}

std::string parse_descriptor(const uint8_t* region, uint64_t size, PreprocDescriptor& desc) {
    if (region == nullptr || size < sizeof desc) {
        return "kpx_desc region too small for a descriptor";
    }
    // Copied out before checking, so the region needs no alignment; desc is overwritten even when
    // the descriptor is then refused.
    std::memcpy(&desc, region, sizeof desc);
    if (std::memcmp(desc.magic, PREPROC_DESCRIPTOR_MAGIC, sizeof desc.magic) != 0) {
        return "no descriptor in kpx_desc";
    }
    if (desc.version != PREPROC_DESCRIPTOR_VERSION) return "unknown descriptor version";
    if (desc.checksum != header_checksum(desc)) return "descriptor checksum mismatch";
    return "";
}

std::string descriptor_id(const PreprocDescriptor& desc) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(desc.checksum));
    return text;
}

}  // namespace hostboard
