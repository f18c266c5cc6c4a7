/*
 * Drives the KPX-AI device through its driver: places the parts of a prepared object in the
 * device's memory area, then runs it on one picture at a time and copies the result out. Load must
 * succeed first, since it opens the descriptor, reads the address map and sets the offset that
 * turns map addresses into physical ones. Pre then makes the picture reachable, starts the device,
 * waits for it and fetches the output with GetResult. The descriptor, the map, the offset and the
 * result buffer are state shared by these steps, so calls on one object must not overlap.
 */
#include "runtime/PreRuntimeM7K.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "platform/devio.h"

// Being a global object, it is destroyed at normal program exit, which frees the last result and
// closes the driver.
PreRuntime preruntime;

namespace {

// The input-image window: accelerator addresses 0xD0000000.. reach 512 MiB of physical memory
// from the 16 MiB block that holds the picture.
constexpr uint32_t INPUT_WINDOW_ADDRESS = 0xD0000000;
constexpr uint32_t INPUT_WINDOW_SIZE = 0x20000000;
// Keeps bits 24 to 47. A picture therefore starts less than 16 MiB into the window, which leaves
// at least 496 MiB of it from the picture's first byte on.
constexpr uint64_t INPUT_WINDOW_BLOCK_MASK = 0xFFFFFF000000ULL;
// Bit 47 of an input address marks a pointer into this process.
constexpr uint64_t PROCESS_POINTER_BIT = 1ULL << 47;
// Has two meanings: passed in, it asks for an address to be chosen; returned by GetStartAddress,
// it reports a refused address.
constexpr uint64_t NO_START_ADDRESS = 0xFFFFFFFF;

// An address-map token: hex digits after an optional "0x"; reading stops at the first other
// character; no digits read as 0. False when the digits do not fit in 64 bits.
bool parse_hex(const std::string& token, uint64_t& value) {
    // Set before the digits are read, so an empty token, or "0x" alone, gives 0 and counts as
    // success.
    value = 0;
    size_t i = 0;
    if (token.size() >= 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) i = 2;
    for (; i < token.size(); ++i) {
        const char c = token[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            break;
        }
        // Tested before the shift: if the top four bits are in use, another digit would push them
        // out. Sixteen F digits pass, since the value is still below 2^60 when the last one
        // arrives; a seventeenth is refused. Leading zeros do not count towards the limit.
        if (value >> 60 != 0) return false;
        value = value * 16 + static_cast<uint64_t>(digit);
    }
    return true;
}

// Opens a file for reading. A directory opens as a stream on Linux and then reads as empty: it is
// refused here with EISDIR, as a file that cannot be opened.
bool open_file(std::ifstream& file, const std::string& path,
               std::ios::openmode mode = std::ios::in) {
    struct stat st;
    // A path that stat cannot find is not refused here; it goes on to the open below, whose
    // failure then supplies the error number.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    file.open(path, mode);
    return static_cast<bool>(file);
}

// Serves the printed durations only. The time limit in wait_readable runs on the monotonic clock
// instead, so setting the system time does not stretch or cut the wait.
timespec wall_clock() {
    timespec now{};
    timespec_get(&now, TIME_UTC);
    return now;
}

// pselect on `fd` alone for at most `limit`, with `mask` as the signal mask of the wait. A signal
// that interrupts the wait (a stop signal handled by its own thread) is no failure of the driver:
// the wait goes on for the time that is left.
int wait_readable(int fd, fd_set& readable, timespec limit, const sigset_t& mask) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Fixed once before the loop, so that repeated interruptions cannot add up to more than the
    // limit.
    const int64_t deadline_ns =
        (now.tv_sec + limit.tv_sec) * 1'000'000'000LL + now.tv_nsec + limit.tv_nsec;
    for (;;) {
        // pselect overwrites the set with what it found ready, and after an error its content is
        // unspecified, so it is rebuilt for each round.
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        const int ready = pselect(fd + 1, &readable, nullptr, nullptr, &limit, &mask);
        if (ready != -1 || errno != EINTR) return ready;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // With a 5 s limit interrupted after 1.5 s, 3,500,000,000 ns are left, which the next
        // lines split into 3 s and 500,000,000 ns. Once the deadline has passed the limit is 0, so
        // pselect polls once more; a negative time would be an invalid argument.
        const int64_t left_ns =
            std::max<int64_t>(0, deadline_ns - (now.tv_sec * 1'000'000'000LL + now.tv_nsec));
        limit = {static_cast<time_t>(left_ns / 1'000'000'000LL),
                 static_cast<long>(left_ns % 1'000'000'000LL)};
        errno = 0;  // a time-out after the interruption reports no error number of its own
    }
}

}  // namespace

// Comes from the address map, not from the last result, so it is known once a load has read the
// map and before the first run.
uint64_t PreRuntime::GetResultSize() const { return addr_map[DATA_OUT].size; }

// The buffer that Pre hands out belongs to this object, so pointers to it end here as well.
PreRuntime::~PreRuntime() {
    std::free(result_buffer);
    if (kpxai_fd >= 0) {
        errno = 0;
        if (devio::close(kpxai_fd) != 0) {
            const int err = errno;
            std::cerr << "[ERROR] Failed to close KPX-AI Driver : errno=" << err << std::endl;
        }
    }
}

// Turns a region's map address into its physical place. If data_in is mapped at 0x1000000 and the
// object starts at 0x240000000, the offset is 0x23F000000, and a region mapped at 0x2000000 lies
// at 0x241000000. Meaningful only after Load has set the offset.
kpxai_data PreRuntime::physical(Region region) const {
    return {addr_map[region].address + address_offset, addr_map[region].size};
}

// Widening an unsigned value adds zero bits, so 0xFFFFFFFF still compares equal to
// NO_START_ADDRESS in the other overload.
uint8_t PreRuntime::Load(std::string dir, uint32_t start_addr, uint8_t /*mode*/) {
    return Load(std::move(dir), static_cast<uint64_t>(start_addr));
}

// The steps depend on each other: the memory area and the map give the window, the window gives
// the offset, and the parameter and object files are placed using that offset. The first failure
// returns 1 and leaves the descriptor open; the next load or the destructor closes it.
uint8_t PreRuntime::Load(std::string dir, uint64_t start_addr) {
    // Formed before the trailing "/" goes, so that it keeps it.
    const std::string param_info_path = dir + "/kpx_param_info.txt";
    if (!dir.empty() && dir.back() == '/') dir.pop_back();

    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        std::cerr << "[ERROR] Directory " << dir << " not found." << std::endl;
        return 1;
    }

    // A repeated load replaces the handle of the previous one; the new handle has no input
    // window yet, so the next run sets it whatever its address.
    if (kpxai_fd >= 0) devio::close(kpxai_fd);
    last_input_address = 0;
    errno = 0;
    kpxai_fd = devio::open(KPXAI_DEVICE_PATH, O_RDWR);
    if (kpxai_fd < 0) {
        const int err = errno;
        std::cerr << "[ERROR] Failed to open KPX-AI Driver : errno=" << err << std::endl;
        return 1;
    }

    errno = 0;
    if (devio::ioctl(kpxai_fd, KPXAI_GET_MEMORY_AREA, &area) != 0) {
        const int err = errno;
        std::cerr << "[ERROR] Failed to run KPXAI_GET_MEMORY_AREA : errno=" << err << std::endl;
        return 1;
    }

    const std::string addr_map_path = dir + "/addr_map.txt";
    if (ReadAddrmapTxt(addr_map_path) != 0) {
        std::cerr << "[ERROR] Failed to read Address Map List " << addr_map_path << std::endl;
        return 1;
    }

    // The window's size and place are 32-bit quantities for the accelerator.
    if (start_addr == NO_START_ADDRESS) {
        // The object's end rounded up to 16 MiB, at the top of the memory area.
        const uint32_t desc_end = static_cast<uint32_t>(addr_map[KPX_DESC].address) +
                                  static_cast<uint32_t>(addr_map[KPX_DESC].size);
        // The end of KPX_DESC is taken as the object's end, so that region has to lie highest in
        // the map. An end of 0x5100000 becomes 0x6000000, while an end already on a 16 MiB
        // boundary stays. With a memory area that ends at 0x260000000 the object then starts at
        // 0x25A000000.
        window_size = (desc_end + 0xFFFFFFu) & 0xFF000000u;
        start_address = area.address + area.size - window_size;
    } else {
        // From the given address to the end of the area.
        start_address = start_addr;
        // Both operands lose their upper halves, yet the difference is right as long as it fits 32
        // bits: an area end of 0x260000000 and a start of 0x250000000 give 0x60000000 - 0x50000000
        // = 0x10000000. The start must lie inside the area.
        window_size =
            static_cast<uint32_t>(area.address + area.size) - static_cast<uint32_t>(start_addr);
    }

    // Maps the object as one piece: accelerator addresses from data_in's map address onwards lead
    // to start_address. Mode 0 goes with this window, mode 1 with the input picture's window in
    // Pre.
    kpxai_adrconv conv{};
    conv.window_address = static_cast<uint32_t>(addr_map[DATA_IN].address);
    conv.window_size = window_size;
    conv.target_address = start_address;
    conv.mode = 0;
    errno = 0;
    if (devio::ioctl(kpxai_fd, KPXAI_SET_ADRCONV, &conv) != 0) {
        const int err = errno;
        std::cerr << "[ERROR] Failed to run KPXAI_SET_ADRCONV : errno=" << err << std::endl;
        return 1;
    }

    // Has to be set before the next two calls, which place their regions through physical(). If
    // the start is below data_in's map address the unsigned difference wraps, and the addition in
    // physical() wraps it back.
    address_offset = start_address - addr_map[DATA_IN].address;

    if (ParseParamInfo(param_info_path) != 0) {
        std::cerr << "[ERROR] Failed to read param info file: " << param_info_path << std::endl;
        return 1;
    }
    if (WritePrerunData(dir) != 0) {
        std::cerr << "[ERROR] Failed to write parameters. " << std::endl;
        return 1;
    }
    return 0;
}

// Fills addr_map from lines of the form "name address size". Lines with unknown names are skipped,
// the later of two lines for one region wins, and a region without a line keeps the value it had.
uint8_t PreRuntime::ReadAddrmapTxt(std::string path) {
    static const struct {
        const char* name;
        Region region;
    } names[] = {
        {"kpx_config", KPX_CONFIG},
        {"desc_orva", ORVA_DESC},
        {"orva_desc", ORVA_DESC},
        {"desc_kpx", KPX_DESC},
        {"kpx_desc", KPX_DESC},
        {"kpx_param", KPX_PARAM},
        {"weight", WEIGHT},
        {"data_in", DATA_IN},
        {"data", DATA},
        {"data_out", DATA_OUT},
        {"work", WORK},
        {"orva_param_cmd", ORVA_PARAM_CMD},
        {"orva_param_desc", ORVA_PARAM_DESC},
        {"orva_cmd", ORVA_CMD},
    };

    errno = 0;
    std::ifstream file;
    if (!open_file(file, path)) {
        const int err = errno;
        std::cerr << "[ERROR] Failed to open Address Map List " << path << ": errno=" << err
                  << std::endl;
        return 1;
    }
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string name;
        std::string address;
        std::string size;
        // Fields are split at white space. A missing one stays empty and so reads as 0; "data_in 0
        // 1c2000" gives address 0 and a size of 1,843,200 bytes.
        fields >> name >> address >> size;
        for (const auto& entry : names) {
            // Whole names are compared, so "data" is not taken for "data_in" or "data_out".
            if (name != entry.name) continue;
            kpxai_data region{};
            // Parsed into a local first, so a value that does not fit leaves the region's entry
            // untouched.
            if (!parse_hex(address, region.address) || !parse_hex(size, region.size)) {
                std::cerr << "[ERROR] Value beyond 64 bits in Address Map List " << path << ": "
                          << line << std::endl;
                return 1;
            }
            addr_map[entry.region] = region;
            break;
        }
    }
    return 0;
}

// Succeeds only if the file holds exactly `size` bytes; callers rely on this when they pass the
// map's size on to a driver write.
uint8_t PreRuntime::ReadFileData(std::vector<uint8_t>* data, std::string path, uint64_t size) {
    data->clear();
    errno = 0;
    std::ifstream file;
    if (!open_file(file, path, std::ios::binary)) {
        const int err = errno;
        std::cerr << "[ERROR] Failed to open " << path << ": errno=" << err << std::endl;
        return 1;
    }
    // Room for the expected size, but never more than the file holds: a wrong size in the map
    // must not exhaust memory. Reading stops once past the expected size; that is enough to tell
    // a wrong length.
    std::error_code ec;
    const uint64_t length = std::filesystem::file_size(path, ec);
    data->reserve(ec ? 0 : std::min(size, length));
    char chunk[64 * 1024];
    // The last, partial chunk sets the stream's fail state but still has a count, so it is kept:
    // 100,000 bytes arrive as 65,536 and 34,464, and the next read yields 0. Using <= makes the
    // loop try once more at the exact size, which exposes a longer file.
    while (data->size() <= size && file.read(chunk, sizeof chunk).gcount() > 0) {
        data->insert(data->end(), chunk, chunk + file.gcount());
    }
    if (data->size() != size) {
        const int err = errno;
        std::cerr << "[ERROR] Failed to read " << path << ": errno=" << err << std::endl;
        return 1;
    }
    return 0;
}

// Hands the parameter text to the driver as it stands; nothing is interpreted here. The driver is
// told the text's length and the place of KPX_PARAM first, and the text follows as a write.
uint8_t PreRuntime::ParseParamInfo(std::string path) {
    std::ifstream file;
    if (!open_file(file, path, std::ios::binary | std::ios::ate)) return 1;
    // The file was opened at its end, so the position is its length.
    const uint64_t length = static_cast<uint64_t>(file.tellg());
    file.close();

    kpxai_param_info info{};
    info.info_size = static_cast<uint32_t>(length);
    info.region = physical(KPX_PARAM);
    errno = 0;
    if (devio::ioctl(kpxai_fd, KPXAI_ASSIGN_PARAM, &info) != 0) {
        const int err = errno;
        std::cerr << "[ERROR] Failed to run KPXAI_ASSIGN_PARAM : errno=" << err
                  << "apps/PreRuntimeM7K" << 410 << std::endl;
        return 1;
    }

    std::vector<uint8_t> text;
    if (ReadFileData(&text, path, length) != 0) {
        std::cerr << "[ERROR] Failed to read file " << path << std::endl;
        return 1;
    }
    errno = 0;
    if (devio::write(kpxai_fd, text.data(), text.size()) < 0) {
        const int err = errno;
        std::cerr << "[ERROR] Failed to write PARAM_INFO to KPX-AI Driver : errno=" << err
                  << std::endl;
        return 1;
    }
    return 0;
}

uint8_t PreRuntime::WritePrerunData(std::string dir) {
    static const struct {
        const char* file;
        Region region;
    } files[] = {
        {"kpx_config.mem", KPX_CONFIG},
        {"orva_desc.bin", ORVA_DESC},
        {"kpx_desc.bin", KPX_DESC},
        {"kpx_param.bin", KPX_PARAM},
        {"weight.bin", WEIGHT},
        {"orva_param_cmd.bin", ORVA_PARAM_CMD},
        {"orva_param_desc.bin", ORVA_PARAM_DESC},
        {"orva_cmd.bin", ORVA_CMD},
    };

    // data_in, data, data_out and work have no file here. For each file the driver is given the
    // target range with KPXAI_ASSIGN and then the bytes with a write; the two calls form a pair,
    // and another transfer on the same descriptor must not come between them.
    for (const auto& f : files) {
        const std::string path = dir + "/" + f.file;
        std::vector<uint8_t> data;
        // Requires the file's length to equal the map's size, so the write below, which uses the
        // map's size, stays within the data.
        if (ReadFileData(&data, path, addr_map[f.region].size) != 0) {
            std::cerr << "[ERROR] Failed to read file " << path << std::endl;
            return 1;
        }
        // Checked, so that an object the driver refused to place does not count as loaded.
        kpxai_data range = physical(f.region);
        errno = 0;
        if (devio::ioctl(kpxai_fd, KPXAI_ASSIGN, &range) != 0) {
            const int err = errno;
            std::cerr << "[ERROR] Failed to run KPXAI_ASSIGN: errno=" << err << std::endl;
            return 1;
        }
        errno = 0;
        if (devio::write(kpxai_fd, data.data(), range.size) < 0) {
            const int err = errno;
            std::cerr << "[ERROR] Failed to write " << path << " to KPX-AI Driver : errno=" << err
                      << std::endl;
            return 1;
        }
    }
    return 0;
}

// Takes a physical address and adds no offset, so a map address has to go through physical()
// first.
uint8_t PreRuntime::LoadDataToMem(std::vector<uint8_t>* data, uint64_t address, uint64_t size) {
    // Never write more than the data holds.
    if (data == nullptr || data->size() < size) {
        std::cerr << "[ERROR] Data shorter than " << size << " bytes." << std::endl;
        return 1;
    }
    kpxai_data range{address, size};
    devio::ioctl(kpxai_fd, KPXAI_ASSIGN, &range);
    devio::write(kpxai_fd, data->data(), size);
    return 0;
}

// Chooses how the device reaches the picture: a pointer into this process is copied into data_in,
// while a physical address is used in place through the input window.
uint8_t PreRuntime::Pre(s_preproc_param_t* param, void** out, uint32_t* out_size) {
    const uint64_t a = param->input_address;
    if ((a & PROCESS_POINTER_BIT) != 0) {
        // A picture in this process: copied into data_in, where the object window reaches it.
        if (SetInput(reinterpret_cast<void*>(a)) != 0) return 1;
        return Pre(out, out_size, physical(DATA_IN).address);
    }
    // The windows still fit the picture of the previous call, so the driver calls are saved. A
    // different address sets both again, even within the same 16 MiB block.
    if (a == last_input_address) return Pre(out, out_size, a);

    kpxai_adrconv conv{};
    conv.window_address = static_cast<uint32_t>(addr_map[DATA_IN].address);
    conv.window_size = window_size;
    conv.target_address = start_address;
    conv.mode = 0;
    errno = 0;
    if (devio::ioctl(kpxai_fd, KPXAI_SET_ADRCONV, &conv) != 0) {
        const int err = errno;
        std::cerr << "[ERROR] Failed to run SET_ADRCONV(1) for KPX-AI input image : errno=" << err
                  << std::endl;
        return 1;
    }
    last_input_address = a;

    conv.window_address = INPUT_WINDOW_ADDRESS;
    conv.window_size = INPUT_WINDOW_SIZE;
    // An input address of 0x58ABCDEF0 gives the target 0x58A000000, with the picture 0xBCDEF0
    // bytes into the window. The start list still receives the full physical address.
    conv.target_address = a & INPUT_WINDOW_BLOCK_MASK;
    conv.mode = 1;
    errno = 0;
    if (devio::ioctl(kpxai_fd, KPXAI_SET_ADRCONV, &conv) != 0) {
        const int err = errno;
        std::cerr << "[ERROR] Failed to run SET_ADRCONV(2) for KPX-AI input image : errno=" << err
                  << std::endl;
        return 1;
    }
    return Pre(out, out_size, a);
}

// Runs the object once on a picture at a physical address. The outputs are set only on success,
// and the buffer stays owned by this object: the caller must not free it and must use or copy it
// before the next run.
uint8_t PreRuntime::Pre(void** out, uint32_t* out_size, uint64_t input_address) {
    sigset_t wait_mask;
    sigemptyset(&wait_mask);
    // During the wait this mask replaces the thread's own, so SIGUSR1 is held back, while other
    // signals can interrupt the wait even if the thread normally blocks them; wait_readable then
    // resumes.
    sigaddset(&wait_mask, SIGUSR1);

    kpxai_start_list list{};
    // The address is already physical, so no offset is added here, unlike for the regions below.
    // The size is that of data_in, whichever way the picture came.
    list.input_image = {input_address, addr_map[DATA_IN].size};
    list.kpx_desc = physical(KPX_DESC);
    list.kpx_config = physical(KPX_CONFIG);
    list.kpx_param = physical(KPX_PARAM);
    list.orva_desc = physical(ORVA_DESC);
    list.weight = physical(WEIGHT);
    list.data_out = physical(DATA_OUT);
    list.orva_param_cmd = physical(ORVA_PARAM_CMD);
    list.orva_param_desc = physical(ORVA_PARAM_DESC);
    list.orva_cmd = physical(ORVA_CMD);

    timespec start = wall_clock();
    errno = 0;
    if (devio::ioctl(kpxai_fd, KPXAI_START, &list) != 0) {
        const int err = errno;
        std::cerr << "[ERROR] Failed to run KPXAI_START : errno=" << err << std::endl;
        return 1;
    }

    fd_set readable;
    const int ready = wait_readable(kpxai_fd, readable, timespec{5, 0}, wait_mask);
    // A time-out sets no error number, so the one printed is normally the 0 stored before the
    // start.
    if (ready == 0) {
        const int err = errno;
        std::cerr << "[ERROR] KPX-AI timed out : errno=" << err << std::endl;
        return 1;
    }
    if (ready == -1) {
        const int err = errno;
        std::cerr << "[ERROR] Failed to run KPX-AI Driver pselect : errno=" << err << std::endl;
        return 1;
    }
    if (FD_ISSET(kpxai_fd, &readable)) {
        kpxai_status status;
        errno = 0;
        if (devio::ioctl(kpxai_fd, KPXAI_GET_STATUS, &status) == -1) {
            const int err = errno;
            std::cerr << "[ERROR] Failed to run KPXAI_GET_STATUS : errno=" << err << std::endl;
            return 1;
        }
    }
    timespec end = wall_clock();
    // The fixed format with two decimals stays set on the stream, so the GetResult message below
    // is printed the same way.
    std::cout << std::fixed << std::setprecision(2)
              << "[TIME] PreRuntime KPX-AI processing time : " << timedifference_msec(start, end)
              << " msec" << std::endl;

    start = wall_clock();
    if (GetResult(physical(DATA_OUT).address, physical(DATA_OUT).size) != 0) {
        std::cerr << "[ERROR] Failed to get result." << std::endl;
        return 1;
    }
    end = wall_clock();
    std::cout << "[TIME] GetResult() Processing Time : "
              << static_cast<float>(timedifference_msec(start, end)) << " msec" << std::endl;

    *out = result_buffer;
    *out_size = result_size;
    return 0;
}

// Frees the previous result before anything can fail, so an earlier pointer is invalid even when
// this call returns 1. If the allocation fails the member is null, which a later free accepts.
uint8_t PreRuntime::GetResult(uint64_t address, uint64_t size) {
    std::free(result_buffer);
    result_buffer = std::malloc(size);
    if (result_buffer == nullptr) {
        std::cerr << "[ERROR] Failed to malloc PreRuntime internal buffer." << std::endl;
        return 1;
    }
    result_size = static_cast<uint32_t>(size);

    kpxai_data range{address, size};
    errno = 0;
    if (devio::ioctl(kpxai_fd, KPXAI_ASSIGN, &range) == -1) {
        const int err = errno;
        std::cerr << "[ERROR] Failed to run KPXAI_ASSIGN: errno=" << err << std::endl;
        return 1;
    }
    errno = 0;
    if (devio::read(kpxai_fd, result_buffer, size) == -1) {
        const int err = errno;
        std::cerr << "[ERROR] Failed to read via KPX-AI Driver: errno=" << err << std::endl;
        return 1;
    }
    return 0;
}

// Takes no length: `data` must point to at least as many bytes as the map gives for data_in, since
// that many are written.
uint8_t PreRuntime::SetInput(void* data) {
    // Checked, so that a picture the driver did not take is not processed as if it had.
    kpxai_data range = physical(DATA_IN);
    errno = 0;
    if (devio::ioctl(kpxai_fd, KPXAI_ASSIGN, &range) != 0) {
        const int err = errno;
        std::cerr << "[ERROR] Failed to run KPXAI_ASSIGN: errno=" << err << std::endl;
        return 1;
    }
    errno = 0;
    if (devio::write(kpxai_fd, data, range.size) < 0) {
        const int err = errno;
        std::cerr << "[ERROR] Failed to write input image to KPX-AI Driver : errno=" << err
                  << std::endl;
        return 1;
    }
    return 0;
}

// Checks a wished start address against the memory area. For an area at 0x240000000 of 0x20000000
// bytes, 0x250000000 is accepted, 0x250000010 is refused for its alignment and 0x260000000 for
// lying just past the end. Test the result before passing it to Load, which reads NO_START_ADDRESS
// as a request to choose the address.
uint64_t PreRuntime::GetStartAddress(uint64_t addr, kpxai_data memory_area) {
    if (addr == NO_START_ADDRESS) return memory_area.address;
    // Compares the distance from the area's start, not a computed end, so an area reaching the top
    // of the 64-bit range cannot overflow; the first test keeps the subtraction from wrapping.
    if (addr >= memory_area.address && addr - memory_area.address < memory_area.size) {
        if (addr % 64 == 0) return addr;
        std::cerr << "[ERROR] Not 64-byte aligned." << std::endl;
        return NO_START_ADDRESS;
    }
    std::cerr << "[ERROR] Not in KPX-AI memory area." << std::endl;
    return NO_START_ADDRESS;
}

// The nanosecond part may be negative and then corrects the seconds: from 1.9 s to 2.1 s gives
// 1000 - 800 = 200 ms.
double PreRuntime::timedifference_msec(struct timespec t0, struct timespec t1) {
    return static_cast<double>(t1.tv_sec - t0.tv_sec) * 1000.0 +
           static_cast<double>(t1.tv_nsec - t0.tv_nsec) * 0.000001;
}
