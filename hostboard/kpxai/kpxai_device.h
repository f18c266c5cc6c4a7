// The simulated accelerator device "/dev/kpxai0": one handle per open, answering the driver's
// requests. Maximum-frequency factors from 1 to 8 are accepted; others fail with EINVAL.
//
// Each handle keeps its own address windows (mode 0 object window; mode 1 input window, which a
// new object window clears, so both are in force after setting them in that order), its pending
// assignment for the next read() or write(), and the parameter information. A start returns at
// once; a worker thread executes the run and, after HOSTBOARD_RUN_MS milliseconds at the earliest,
// makes the handle readable. A run whose regions are not reachable, or whose object is missing or
// corrupt, ends with status -1: KPXAI_GET_STATUS then fails with EIO.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hostboard/device_node.h"
#include "hostboard/kpxai/kpxai_run.h"

namespace hostboard {

constexpr uint32_t KPXAI_MIN_FREQ_FACTOR = 1;
constexpr uint32_t KPXAI_MAX_FREQ_FACTOR = 8;
// Run time when HOSTBOARD_RUN_MS is not set.
constexpr int KPXAI_DEFAULT_RUN_MS = 3;
// Largest parameter-information text the device takes.
constexpr uint32_t KPXAI_MAX_PARAM_INFO = 64 * 1024;

// The device's kpxai_status record.
struct KpxaiRunStatus {
    int32_t result;    // 0: data_out complete; -1: the run failed
    uint32_t run;      // number of runs finished on this handle
    char reason[128];  // why the run failed, NUL-terminated
};
static_assert(sizeof(KpxaiRunStatus) == sizeof(kpxai_status));

class KpxaiHandle : public DeviceHandle {
  public:
    explicit KpxaiHandle(Readiness readiness);
    ~KpxaiHandle() override;
    int ioctl(unsigned long request, void* arg) override;
    ssize_t read(void* buf, size_t count) override;
    ssize_t write(const void* buf, size_t count) override;

  private:
    enum class RunState { idle, running, finished };
    enum class Pending { none, data, param };
    struct Job {
        KpxaiRunSetup setup;
        std::chrono::steady_clock::time_point earliest_end;
        bool never_ends;
        bool fails;
    };

    int set_adrconv(const kpxai_adrconv& conv);
    int assign(const kpxai_data& range);
    int assign_param(const kpxai_param_info& info);
    int start(const kpxai_start_list& list);
    int get_status(kpxai_status& status);
    void work();

    Readiness readiness_;
    const std::chrono::milliseconds run_time_;
    uint32_t max_freq_ = 0;

    std::mutex mutex_;
    std::condition_variable wake_;
    KpxaiWindow object_window_;
    KpxaiWindow input_window_;
    Pending pending_ = Pending::none;
    kpxai_data assigned_{};
    kpxai_param_info param_assigned_{};
    std::optional<KpxaiParamInfo> param_info_;
    RunState state_ = RunState::idle;
    std::optional<Job> job_;
    KpxaiRunStatus status_{};
    uint32_t runs_finished_ = 0;
    bool stopping_ = false;
    std::thread worker_;  // started by the first run
};

// Name of a request code as HOSTBOARD_FAULTS spells it, or nullptr when unknown.
const char* kpxai_request_name(unsigned long request);

// Run time from HOSTBOARD_RUN_MS (whole milliseconds, 0 or more), else the default.
std::chrono::milliseconds kpxai_run_time();

// Test observation: the latest windows set and runs started on any handle, oldest first (the
// device keeps the last KPXAI_RECORD_LIMIT of each).
constexpr size_t KPXAI_RECORD_LIMIT = 64;
std::vector<kpxai_adrconv> kpxai_recorded_windows();
std::vector<kpxai_start_list> kpxai_recorded_starts();
void kpxai_clear_records();

}  // namespace hostboard
