/*
 * Answers a driver's open, ioctl, read and write calls on the simulated accelerator and runs its
 * jobs on one worker thread per handle. A caller sets the address windows, then pairs each assign
 * request with one write() or read() that moves the bytes. A start snapshots that state into a
 * job; the worker computes it, stores the status and raises readiness, after which the status
 * request reports the outcome. The handle's mutex guards what callers and the worker share, while
 * a separate process-wide record of windows and starts has its own.
 */
#include "hostboard/kpxai/kpxai_device.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include "hostboard/faults.h"
#include "hostboard/nodes.h"
#include "hostboard/phys_mem.h"
#include "runtime/kpxai_driver.h"

namespace hostboard {
namespace {

// One instance serves all handles of the process, so its mutex is separate from the handles' own;
// set_adrconv() and start() record before they lock the handle, and the two locks are never
// nested.
struct Records {
    std::mutex mutex;
    std::deque<kpxai_adrconv> windows;
    std::deque<kpxai_start_list> starts;
};

// Never destroyed: handles may still record while the process exits.
Records& records() {
    static Records* r = new Records;
    return *r;
}

// Appends and drops the oldest item beyond the limit: the 65th push removes the first. The list
// must belong to records(), because only that mutex is taken.
template <typename T>
void record(std::deque<T>& list, const T& item) {
    std::lock_guard lock(records().mutex);
    list.push_back(item);
    if (list.size() > KPXAI_RECORD_LIMIT) list.pop_front();
}

// Compares by subtraction, so a huge size cannot wrap address + size round to a small number. An
// empty range that begins exactly at the end of the area still passes.
bool in_accelerator_area(uint64_t address, uint64_t size) {
    if (address < ACCEL_AREA_BASE) return false;
    const uint64_t offset = address - ACCEL_AREA_BASE;
    return offset <= ACCEL_AREA_SIZE && size <= ACCEL_AREA_SIZE - offset;
}

int fail(int err) {
    errno = err;
    return -1;
}

}  // namespace

const char* kpxai_request_name(unsigned long request) {
    switch (request) {
        case KPXAI_ASSIGN:
            return "KPXAI_ASSIGN";
        case KPXAI_START:
            return "KPXAI_START";
        case KPXAI_GET_STATUS:
            return "KPXAI_GET_STATUS";
        case KPXAI_ASSIGN_PARAM:
            return "KPXAI_ASSIGN_PARAM";
        case KPXAI_GET_MEMORY_AREA:
            return "KPXAI_GET_MEMORY_AREA";
        case KPXAI_SET_MAX_FREQ:
            return "KPXAI_SET_MAX_FREQ";
        case KPXAI_SET_ADRCONV:
            return "KPXAI_SET_ADRCONV";
        default:
            return nullptr;
    }
}

// Text that is not wholly a number, such as "12x", and negative values fall back to the default,
// because strtol must stop at the terminating NUL.
std::chrono::milliseconds kpxai_run_time() {
    const char* text = std::getenv("HOSTBOARD_RUN_MS");
    if (text != nullptr && *text != '\0') {
        char* end = nullptr;
        const long ms = std::strtol(text, &end, 10);
        if (*end == '\0' && ms >= 0) return std::chrono::milliseconds(ms);
    }
    return std::chrono::milliseconds(KPXAI_DEFAULT_RUN_MS);
}

std::vector<kpxai_adrconv> kpxai_recorded_windows() {
    std::lock_guard lock(records().mutex);
    return {records().windows.begin(), records().windows.end()};
}

std::vector<kpxai_start_list> kpxai_recorded_starts() {
    std::lock_guard lock(records().mutex);
    return {records().starts.begin(), records().starts.end()};
}

void kpxai_clear_records() {
    std::lock_guard lock(records().mutex);
    records().windows.clear();
    records().starts.clear();
}

// The run time is read once per open; changing the environment later affects only handles opened
// afterwards.
KpxaiHandle::KpxaiHandle(Readiness readiness)
    : readiness_(readiness), run_time_(kpxai_run_time()) {}

// The flag is set under the mutex so that the worker cannot miss it between testing its condition
// and going to sleep. A run that is being computed is finished before the join returns, and a
// handle that never started a run has no thread to join.
KpxaiHandle::~KpxaiHandle() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

// An unknown code fails before the fault control is asked, since that works by request name, and
// an injected fault wins over a null argument. Arguments are copied with memcpy, so the caller's
// pointer need not be aligned.
int KpxaiHandle::ioctl(unsigned long request, void* arg) {
    const char* name = kpxai_request_name(request);
    if (name == nullptr) return fail(ENOTTY);
    if (const int err = request_fault(name)) return fail(err);
    if (arg == nullptr) return fail(EFAULT);
    switch (request) {
        case KPXAI_GET_MEMORY_AREA: {
            kpxai_data area{ACCEL_AREA_BASE, ACCEL_AREA_SIZE};
            if (fault_active("memarea=zero")) area.address = 0;
            std::memcpy(arg, &area, sizeof area);
            return 0;
        }
        case KPXAI_SET_MAX_FREQ: {
            uint32_t factor = 0;
            std::memcpy(&factor, arg, sizeof factor);
            if (factor < KPXAI_MIN_FREQ_FACTOR || factor > KPXAI_MAX_FREQ_FACTOR) {
                return fail(EINVAL);
            }
            max_freq_ = factor;
            return 0;
        }
        case KPXAI_SET_ADRCONV: {
            kpxai_adrconv conv;
            std::memcpy(&conv, arg, sizeof conv);
            return set_adrconv(conv);
        }
        case KPXAI_ASSIGN: {
            kpxai_data range;
            std::memcpy(&range, arg, sizeof range);
            return assign(range);
        }
        case KPXAI_ASSIGN_PARAM: {
            kpxai_param_info info;
            std::memcpy(&info, arg, sizeof info);
            return assign_param(info);
        }
        case KPXAI_START: {
            // The request code's size field says 16 bytes; the driver takes the whole list.
            kpxai_start_list list;
            std::memcpy(&list, arg, sizeof list);
            return start(list);
        }
        case KPXAI_GET_STATUS: {
            kpxai_status status;
            // The record is copied out even when the call fails, so after EIO the caller can still
            // read the reason.
            const int result = get_status(status);
            std::memcpy(arg, &status, sizeof status);
            return result;
        }
        default:
            return fail(ENOTTY);
    }
}

int KpxaiHandle::set_adrconv(const kpxai_adrconv& conv) {
    // The sum is taken in 64 bits: a window at 0xFFFF0000 of 0x10000 bytes ends exactly at 2^32
    // and is accepted, one byte more is refused.
    if (conv.mode > 1 || conv.window_size == 0 ||
        uint64_t{conv.window_address} + conv.window_size > (uint64_t{1} << 32)) {
        return fail(EINVAL);
    }
    record(records().windows, conv);
    std::lock_guard lock(mutex_);
    KpxaiWindow window{true, conv.window_address, conv.window_size, conv.target_address};
    if (conv.mode == 0) {
        object_window_ = window;
        input_window_ = KpxaiWindow{};  // a new object window drops the input window
    } else {
        input_window_ = window;
    }
    return 0;
}

// A later assignment of either kind replaces one not yet used; only the latest decides what the
// next transfer does.
int KpxaiHandle::assign(const kpxai_data& range) {
    if (!in_accelerator_area(range.address, range.size)) return fail(EFAULT);
    std::lock_guard lock(mutex_);
    pending_ = Pending::data;
    assigned_ = range;
    return 0;
}

int KpxaiHandle::assign_param(const kpxai_param_info& info) {
    if (info.info_size == 0 || info.info_size > KPXAI_MAX_PARAM_INFO) return fail(EINVAL);
    if (!in_accelerator_area(info.region.address, info.region.size)) return fail(EFAULT);
    std::lock_guard lock(mutex_);
    pending_ = Pending::param;
    param_assigned_ = info;
    return 0;
}

// The assignment is consumed before the checks, so a write with a wrong count or a null buffer
// also uses it up and the caller must assign again. The count must match exactly: after assigning
// 4096 bytes, a write of 4095 fails with EINVAL and copies nothing.
ssize_t KpxaiHandle::write(const void* buf, size_t count) {
    std::lock_guard lock(mutex_);
    const Pending pending = pending_;
    pending_ = Pending::none;  // an assignment serves one transfer
    if (buf == nullptr && count != 0) return fail(EFAULT);
    if (pending == Pending::data && count == assigned_.size) {
        if (count != 0) std::memcpy(phys_ptr(assigned_.address, assigned_.size), buf, count);
        return static_cast<ssize_t>(count);
    }
    if (pending == Pending::param && count == param_assigned_.info_size) {
        // The text stays in force for later starts until another parameter write replaces it.
        // assign_param() refused a zero info_size, so buf is non-null here.
        param_info_ = KpxaiParamInfo{param_assigned_.region,
                                     std::string(static_cast<const char*>(buf), count)};
        return static_cast<ssize_t>(count);
    }
    return fail(EINVAL);
}

ssize_t KpxaiHandle::read(void* buf, size_t count) {
    std::lock_guard lock(mutex_);
    const Pending pending = pending_;
    pending_ = Pending::none;
    if (buf == nullptr && count != 0) return fail(EFAULT);
    // Parameter information can only be written; a read while it is pending fails and drops that
    // assignment.
    if (pending != Pending::data || count != assigned_.size) return fail(EINVAL);
    if (count != 0) std::memcpy(buf, phys_ptr(assigned_.address, assigned_.size), count);
    return static_cast<ssize_t>(count);
}

// The request is recorded even if it is then refused with EBUSY. The job copies the windows and
// parameter information and samples the fault settings now, so later changes on the handle do not
// reach a run already started.
int KpxaiHandle::start(const kpxai_start_list& list) {
    record(records().starts, list);
    std::lock_guard lock(mutex_);
    if (state_ == RunState::running) return fail(EBUSY);
    job_ = Job{KpxaiRunSetup{list, object_window_, input_window_, param_info_},
               std::chrono::steady_clock::now() + run_time_, fault_active("run=timeout"),
               fault_active("run=status")};
    state_ = RunState::running;
    // Lowered under the mutex, before the worker can take the job, so it cannot cancel the raise
    // that ends this same run.
    readiness_.lower();
    if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
    wake_.notify_all();
    return 0;
}

int KpxaiHandle::get_status(kpxai_status& status) {
    std::lock_guard lock(mutex_);
    // While a run is in progress this still holds the previous run's record, or zeros before the
    // first one finishes; the return value tells whether it is current.
    std::memcpy(&status, &status_, sizeof status);
    if (state_ == RunState::running) return fail(EBUSY);
    if (state_ == RunState::idle) return fail(EINVAL);
    return status_.result == 0 ? 0 : fail(EIO);
}

void KpxaiHandle::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || job_.has_value(); });
        if (stopping_) return;
        const Job job = std::move(*job_);
        // Moving out of an optional leaves it engaged; without the reset the wait above would pass
        // again and repeat the job.
        job_.reset();
        if (job.never_ends) {
            // The run hangs: nothing is computed and the handle never becomes readable.
            wake_.wait(lock, [this] { return stopping_; });
            return;
        }
        // Computing without the lock keeps the handle's other calls responsive. The state stays
        // running meanwhile, so start() cannot queue a second job.
        lock.unlock();
        const std::string failure =
            job.fails ? "run failed (fault control)" : execute_run(job.setup);
        lock.lock();
        // Returns true only when the handle is closing. The deadline counts from the start
        // request, so with 3 ms set and 2 ms spent computing, about 1 ms is left to wait.
        if (wake_.wait_until(lock, job.earliest_end, [this] { return stopping_; })) return;
        status_ = KpxaiRunStatus{};
        status_.result = failure.empty() ? 0 : -1;
        status_.run = ++runs_finished_;
        // At most 127 characters are copied into the zeroed record, so a long reason is cut but
        // remains NUL-terminated.
        std::strncpy(status_.reason, failure.c_str(), sizeof status_.reason - 1);
        // State and status are set before readiness is raised, so a caller woken by it finds the
        // run finished.
        state_ = RunState::finished;
        readiness_.raise();
    }
}

void install_kpxai_node() {
    const char* setting = std::getenv("HOSTBOARD_KPXAI");
    if (setting != nullptr && std::string(setting) == "absent") return;
    register_node(KPXAI_DEVICE_PATH,
                  [](Readiness readiness) { return std::make_unique<KpxaiHandle>(readiness); });
}

}  // namespace hostboard
