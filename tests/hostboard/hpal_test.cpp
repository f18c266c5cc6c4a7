// The simulated contiguous-memory allocator: placement in the pool, exports the camera nodes
// recognise, flushes, release and exhaustion.
#include "platform/hpal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "hostboard/faults.h"
#include "hostboard/hpal/hpal_pool.h"
#include "hostboard/phys_mem.h"

namespace {

// Exercises the simulated allocator through its C calls, with small helpers that turn the output
// parameters into a plain record and a plain descriptor. The tests allocate, look at the result
// through its id, physical address, CPU pointer or exported descriptor, and release it by id. The
// live-buffer count and the fault switches belong to the process, not to a test, so the fixture
// resets the faults on both sides and demands a count of zero before and after. A test that leaves
// a buffer behind therefore fails in its own tear-down.
struct Buffer {
    uint32_t id = 0;
    uint32_t phys = 0;
    void* virt = nullptr;
    int result = -1;
};

// The outputs start as zero and null, so after a refused request the id and address read as zero
// unless the call wrote something there.
Buffer allocate(size_t size) {
    Buffer b;
    b.result = hpal_alloc_in_user_ext(&b.id, size, &b.phys, &b.virt, 5, nullptr);
    return b;
}

// Works on a copy of the id, because the call takes a pointer and the buffer is const here. A
// refusal comes back as -1, which no open descriptor can be.
int export_fd(const Buffer& b, size_t size) {
    uint32_t id = b.id;
    uint32_t fd = static_cast<uint32_t>(-1);
    if (hpal_export_start_in_user_ext(&id, size, b.phys, &fd, nullptr) != 0) return -1;
    return static_cast<int>(fd);
}

class Hpal : public ::testing::Test {
  protected:
    void SetUp() override {
        // The variable goes before the reset, so that the reset cannot take up faults from the
        // environment the tests were started in.
        unsetenv("HOSTBOARD_FAULTS");
        hostboard::reset_faults();
        ASSERT_EQ(hostboard::hpal_live_count(), 0u);
    }
    void TearDown() override {
        hostboard::reset_faults();
        EXPECT_EQ(hostboard::hpal_live_count(), 0u);
    }
};

TEST_F(Hpal, BuffersAreDisjointPageAlignedAndMappedOntoThePool) {
    std::vector<Buffer> buffers;
    // 614400 and 16588800 are 150 and 4050 pages of 4096 bytes. The 1-byte request is the odd one:
    // whatever follows it must still start on an aligned address.
    for (const size_t size : {size_t{614400}, size_t{1}, size_t{16588800}, size_t{4096}}) {
        Buffer b = allocate(size);
        ASSERT_EQ(b.result, 0);
        ASSERT_NE(b.virt, nullptr);
        EXPECT_NE(b.id, 0u);
        EXPECT_EQ(b.phys % hostboard::HPAL_ALIGNMENT, 0u);
        EXPECT_GE(b.phys, hostboard::CONTIG_POOL_BASE);
        // The CPU pointer must be the pool's own mapping of the physical range, so that the
        // processor and the simulated devices see the same bytes.
        EXPECT_EQ(b.virt, hostboard::phys_ptr(b.phys, size));
        std::memset(b.virt, 0xA5, size);  // the whole range is writable
        for (const Buffer& other : buffers) {
            EXPECT_NE(other.id, b.id);
            EXPECT_NE(other.phys, b.phys);
        }
        buffers.push_back(b);
    }
    EXPECT_EQ(hostboard::hpal_live_count(), buffers.size());
    for (const Buffer& b : buffers) EXPECT_EQ(hpal_free_in_user_ext(b.id), 0);
    // Freed ranges merge again: the whole pool can be had in one piece.
    Buffer whole = allocate(hostboard::CONTIG_POOL_SIZE);
    ASSERT_NE(whole.virt, nullptr);
    // A request as large as the pool can start nowhere but at its base.
    EXPECT_EQ(whole.phys, hostboard::CONTIG_POOL_BASE);
    // The 0xA5 fill above is what a reused range could still show if it were handed out without
    // being zeroed.
    EXPECT_EQ(static_cast<uint8_t*>(whole.virt)[0], 0) << "a freed range is handed out zeroed";
    EXPECT_EQ(hpal_free_in_user_ext(whole.id), 0);
}

TEST_F(Hpal, ExhaustionFailsCleanly) {
    // Leaves 8192 bytes free, so the cases below sit on the exact limit: 8192 fits and 8193 does
    // not.
    Buffer most = allocate(hostboard::CONTIG_POOL_SIZE - 8192);
    ASSERT_NE(most.virt, nullptr);
    const struct {
        size_t size;
        bool fits;
    } cases[] = {{8192, true}, {8193, false}, {hostboard::CONTIG_POOL_SIZE + 1, false}, {0, false}};
    for (const auto& c : cases) {
        Buffer b = allocate(c.size);
        EXPECT_EQ(b.virt != nullptr, c.fits) << c.size;
        EXPECT_EQ(b.result, c.fits ? 0 : -1) << c.size;
        if (b.virt != nullptr) {
            // Given back at once, so that the next case meets the same 8192 free bytes.
            hpal_free_in_user_ext(b.id);
        } else {
            EXPECT_EQ(b.id, 0u);
            EXPECT_EQ(b.phys, 0u);
        }
    }
    hpal_free_in_user_ext(most.id);

    // The pool is empty again at this point, so a refusal of 4096 bytes can come from the fault
    // alone.
    hostboard::set_fault("hpal=exhausted", true);
    Buffer refused = allocate(4096);
    EXPECT_EQ(refused.virt, nullptr);
    EXPECT_EQ(errno, ENOMEM);
}

TEST_F(Hpal, ExportsAreRealDescriptorsOfTheBuffer) {
    Buffer b = allocate(614400);
    ASSERT_NE(b.virt, nullptr);
    const int fd = export_fd(b, 614400);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    // Seeking to the end yields the size behind the descriptor, which must be the exported size.
    EXPECT_EQ(lseek(fd, 0, SEEK_END), 614400);
    auto info = hostboard::dmabuf_lookup(fd);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->alloc_id, b.id);
    EXPECT_EQ(info->phys_addr, b.phys);
    EXPECT_EQ(info->size, 614400u);

    // A device write lands in the CPU mapping.
    const uint8_t pattern[4] = {1, 2, 3, 4};
    EXPECT_TRUE(hostboard::dma_write(b.id, 100, pattern, sizeof pattern));
    EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(b.virt) + 100, pattern, sizeof pattern), 0);
    // Starts 2 bytes before the end and is 4 long, so it would run 2 bytes over; the write must be
    // refused.
    EXPECT_FALSE(hostboard::dma_write(b.id, 614400 - 2, pattern, sizeof pattern));

    // Another descriptor is not an export, and a freed buffer's export reaches nothing.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // A pipe end is an open descriptor that was never exported, while -1 is no descriptor at all;
    // both give an empty result.
    EXPECT_FALSE(hostboard::dmabuf_lookup(pipe_fds[0]).has_value());
    EXPECT_FALSE(hostboard::dmabuf_lookup(-1).has_value());
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    EXPECT_EQ(hpal_free_in_user_ext(b.id), 0);
    // The descriptor is still open here. The lookup depends on the buffer being alive, not on the
    // descriptor.
    EXPECT_FALSE(hostboard::dmabuf_lookup(fd).has_value());
    EXPECT_FALSE(hostboard::dma_write(b.id, 0, pattern, sizeof pattern));
    close(fd);
}

TEST_F(Hpal, ExportNeedsTheBuffersOwnAddressAndSize) {
    Buffer b = allocate(8192);
    ASSERT_NE(b.virt, nullptr);
    uint32_t fd = 0;
    uint32_t id = b.id;
    // An address inside the buffer, one page after its start, is not accepted in place of the
    // start.
    EXPECT_EQ(hpal_export_start_in_user_ext(&id, 8192, b.phys + 4096, &fd, nullptr), -1);
    // 8192 is already two full pages, so the extra byte cannot disappear in rounding.
    EXPECT_EQ(hpal_export_start_in_user_ext(&id, 8192 + 1, b.phys, &fd, nullptr), -1);
    uint32_t unknown = b.id + 1000;
    EXPECT_EQ(hpal_export_start_in_user_ext(&unknown, 4096, b.phys, &fd, nullptr), -1);
    hpal_free_in_user_ext(b.id);
}

TEST_F(Hpal, FlushAndFreeCheckTheirArguments) {
    Buffer b = allocate(10000);
    ASSERT_NE(b.virt, nullptr);
    EXPECT_EQ(hpal_flush(b.id, 0, 10000), 0);
    EXPECT_EQ(hpal_flush(b.id, 0, 12288), 0);  // the buffer's whole pages
    EXPECT_EQ(hostboard::hpal_flush_count(b.id), 2u);
    // 10000 bytes occupy three pages, 12288 bytes. Offset 4096 plus 12288 ends at 16384, one page
    // too far.
    EXPECT_EQ(hpal_flush(b.id, 4096, 12288), -1);
    EXPECT_EQ(hpal_flush(b.id + 1000, 0, 1), -1);
    // The two refused flushes above must not have been counted.
    EXPECT_EQ(hostboard::hpal_flush_count(b.id), 2u);
    EXPECT_EQ(hpal_free_in_user_ext(b.id), 0);
    // The id dies with the first release, so a second release and a later flush are both refused.
    EXPECT_EQ(hpal_free_in_user_ext(b.id), -1);
    EXPECT_EQ(hpal_flush(b.id, 0, 1), -1);
}

}  // namespace
