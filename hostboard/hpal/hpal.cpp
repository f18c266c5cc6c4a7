// The simulated contiguous-memory allocator: first-fit over the contiguous pool of the simulated
// physical memory, with page-aligned buffers, 32-bit physical addresses and memfd exports.
#include "platform/hpal.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "hostboard/faults.h"
#include "hostboard/hpal/hpal_pool.h"
#include "hostboard/phys_mem.h"

namespace hostboard {
namespace {

static_assert(CONTIG_POOL_BASE + CONTIG_POOL_SIZE <= (1ULL << 32),
              "the allocator's physical addresses must fit in 32 bits");

// Identity of an open file, stable for as long as any descriptor refers to it.
struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator<(const FileId& other) const {
        return dev != other.dev ? dev < other.dev : ino < other.ino;
    }
};

struct Allocation {
    uint64_t offset;  // from the pool's base
    size_t size;      // rounded up to the alignment
    uint64_t flushes = 0;
    std::vector<FileId> exports;
};

struct Pool {
    std::mutex mutex;
    std::map<uint64_t, uint64_t> free_ranges{{0, CONTIG_POOL_SIZE}};  // offset -> length
    std::map<uint32_t, Allocation> live;
    std::map<FileId, DmabufInfo> exported;
    uint32_t next_id = 1;
};

Pool& pool() {
    static Pool p;
    return p;
}

size_t round_up(size_t size) {
    return (size + HPAL_ALIGNMENT - 1) / HPAL_ALIGNMENT * HPAL_ALIGNMENT;
}

bool file_id(int fd, FileId& id) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    id = FileId{st.st_dev, st.st_ino};
    return true;
}

// First fit; returns false when no free range is large enough.
bool take_range(Pool& p, size_t size, uint64_t& offset) {
    for (auto it = p.free_ranges.begin(); it != p.free_ranges.end(); ++it) {
        if (it->second < size) continue;
        offset = it->first;
        const uint64_t rest = it->second - size;
        p.free_ranges.erase(it);
        if (rest != 0) p.free_ranges[offset + size] = rest;
        return true;
    }
    return false;
}

void give_back_range(Pool& p, uint64_t offset, uint64_t size) {
    auto next = p.free_ranges.lower_bound(offset);
    if (next != p.free_ranges.end() && offset + size == next->first) {
        size += next->second;
        next = p.free_ranges.erase(next);
    }
    if (next != p.free_ranges.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == offset) {
            prev->second += size;
            return;
        }
    }
    p.free_ranges[offset] = size;
}

}  // namespace

std::optional<DmabufInfo> dmabuf_lookup(int fd) {
    FileId id{};
    if (!file_id(fd, id)) return std::nullopt;
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    const auto it = p.exported.find(id);
    if (it == p.exported.end()) return std::nullopt;
    return it->second;
}

bool dma_write(uint32_t alloc_id, size_t offset, const void* data, size_t size) {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    const auto it = p.live.find(alloc_id);
    if (it == p.live.end() || offset > it->second.size || size > it->second.size - offset) {
        return false;
    }
    std::memcpy(phys_ptr(CONTIG_POOL_BASE + it->second.offset + offset, size), data, size);
    return true;
}

size_t hpal_live_count() {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    return p.live.size();
}

uint32_t hpal_alloc_id_at(uint32_t phys_addr) {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    for (const auto& [id, allocation] : p.live) {
        if (CONTIG_POOL_BASE + allocation.offset == phys_addr) return id;
    }
    return 0;
}

uint64_t hpal_flush_count(uint32_t alloc_id) {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    const auto it = p.live.find(alloc_id);
    return it == p.live.end() ? 0 : it->second.flushes;
}

int export_dmabuf(uint32_t alloc_id, size_t size, uint32_t phys_addr) {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    const auto it = p.live.find(alloc_id);
    if (it == p.live.end() || phys_addr != CONTIG_POOL_BASE + it->second.offset || size == 0 ||
        size > it->second.size) {
        errno = EINVAL;
        return -1;
    }
    // A memfd of the buffer's length: a real descriptor whose size reads back like a DMA-BUF's.
    const int fd = memfd_create("hpal-dmabuf", MFD_CLOEXEC);
    if (fd < 0) return -1;
    FileId id{};
    if (ftruncate(fd, static_cast<off_t>(size)) != 0 || !file_id(fd, id)) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    it->second.exports.push_back(id);
    p.exported[id] = DmabufInfo{alloc_id, phys_addr, size};
    return fd;
}

}  // namespace hostboard

using hostboard::pool;

extern "C" int hpal_alloc_in_user_ext(uint32_t* alloc_id, size_t size, uint32_t* phys_addr,
                                      void** virt_addr, int /*flags*/, void* /*reserved*/) {
    if (alloc_id == nullptr || phys_addr == nullptr || virt_addr == nullptr) {
        errno = EFAULT;
        return -1;
    }
    *alloc_id = 0;
    *phys_addr = 0;
    *virt_addr = nullptr;
    if (size == 0 || size > hostboard::CONTIG_POOL_SIZE) {
        errno = size == 0 ? EINVAL : ENOMEM;
        return -1;
    }
    if (hostboard::fault_active("hpal=exhausted")) {
        errno = ENOMEM;
        return -1;
    }
    auto& p = pool();
    std::lock_guard lock(p.mutex);
    const size_t rounded = hostboard::round_up(size);
    uint64_t offset = 0;
    if (!hostboard::take_range(p, rounded, offset)) {
        errno = ENOMEM;
        return -1;
    }
    const uint32_t id = p.next_id++;
    p.live[id] = hostboard::Allocation{offset, rounded, 0, {}};
    *alloc_id = id;
    *phys_addr = static_cast<uint32_t>(hostboard::CONTIG_POOL_BASE + offset);
    *virt_addr = hostboard::phys_ptr(hostboard::CONTIG_POOL_BASE + offset, rounded);
    return 0;
}

extern "C" int hpal_flush(uint32_t alloc_id, size_t offset, size_t size) {
    auto& p = pool();
    std::lock_guard lock(p.mutex);
    const auto it = p.live.find(alloc_id);
    if (it == p.live.end() || offset > it->second.size || size > it->second.size - offset) {
        errno = EINVAL;
        return -1;
    }
    // The host's memory is coherent: the CPU view and the devices' view are the same bytes.
    ++it->second.flushes;
    return 0;
}

extern "C" int hpal_free_in_user_ext(uint32_t alloc_id) {
    auto& p = pool();
    std::lock_guard lock(p.mutex);
    const auto it = p.live.find(alloc_id);
    if (it == p.live.end()) {
        errno = EINVAL;
        return -1;
    }
    const hostboard::Allocation& a = it->second;
    // Exported descriptors stay open (their owner closes them) but no longer reach the memory.
    for (const auto& id : a.exports) p.exported.erase(id);
    // Give the host pages back; the next user of the range starts from zero bytes.
    madvise(hostboard::phys_ptr(hostboard::CONTIG_POOL_BASE + a.offset, a.size), a.size,
            MADV_DONTNEED);
    hostboard::give_back_range(p, a.offset, a.size);
    p.live.erase(it);
    return 0;
}
