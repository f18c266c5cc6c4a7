/*
 * Decides whether a simulated device call should fail or misbehave, from one process-wide set of
 * request errors and flags. The first query or change fills the set from the environment; after
 * that, queries and test setters share it under one mutex, so a change takes effect at the next
 * query. A reset parses the environment again and drops what the setters changed.
 */
#include "hostboard/faults.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace hostboard {
namespace {

struct FaultSet {
    std::map<std::string, int> requests;
    std::set<std::string> flags;
};

std::mutex fault_mutex;

FaultSet parse_environment() {
    FaultSet set;
    const char* text = std::getenv("HOSTBOARD_FAULTS");
    std::stringstream list(text ? text : "");
    std::string item;
    while (std::getline(list, item, ',')) {
        const auto eq = item.find('=');
        // Entries without '=' are ignored.
        if (eq == std::string::npos) continue;
        const std::string key = item.substr(0, eq);
        const std::string value = item.substr(eq + 1);
        // Request names are upper case (KPXAI_..., VIDIOC_...); flags are lower case.
        const int err = errno_from_name(value);
        if (!key.empty() && key[0] >= 'A' && key[0] <= 'Z' && err != 0) {
            set.requests[key] = err;
        } else {
            // Flags keep their whole text, so "run=timeout" is looked up as exactly that. An
            // upper-case entry whose error is unknown lands here too.
            set.flags.insert(item);
        }
    }
    return set;
}

// Callers must hold `fault_mutex` for as long as they use the reference. Parsing takes no lock
// itself, so it can run inside theirs.
FaultSet& current() {
    static FaultSet set = parse_environment();
    return set;
}

}  // namespace

int request_fault(const std::string& request_name) {
    std::lock_guard lock(fault_mutex);
    const auto it = current().requests.find(request_name);
    return it == current().requests.end() ? 0 : it->second;
}

bool fault_active(const std::string& flag) {
    std::lock_guard lock(fault_mutex);
    return current().flags.count(flag) != 0;
}

void set_request_fault(const std::string& request_name, int err) {
    std::lock_guard lock(fault_mutex);
    if (err == 0) {
        current().requests.erase(request_name);
    } else {
        current().requests[request_name] = err;
    }
}

void set_fault(const std::string& flag, bool on) {
    std::lock_guard lock(fault_mutex);
    if (on) {
        current().flags.insert(flag);
    } else {
        current().flags.erase(flag);
    }
}

void reset_faults() {
    std::lock_guard lock(fault_mutex);
    current() = parse_environment();
}

int errno_from_name(const std::string& name) {
    static const std::map<std::string, int> names = {
        {"EPERM", EPERM},         {"ENOENT", ENOENT}, {"EINTR", EINTR},   {"EIO", EIO},
        {"ENXIO", ENXIO},         {"EBADF", EBADF},   {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM},
        {"EACCES", EACCES},       {"EFAULT", EFAULT}, {"EBUSY", EBUSY},   {"ENODEV", ENODEV},
        {"EINVAL", EINVAL},       {"ENOSPC", ENOSPC}, {"ENOTTY", ENOTTY}, {"ERANGE", ERANGE},
        {"ETIMEDOUT", ETIMEDOUT}, {"ENOSYS", ENOSYS},
    };
    const auto it = names.find(name);
    if (it != names.end()) return it->second;
    char* end = nullptr;
    const long value = std::strtol(name.c_str(), &end, 10);
    // The whole text must be a positive number: "5" gives 5, while "5x", "-3" and an empty name
    // give 0.
    return (!name.empty() && *end == '\0' && value > 0) ? static_cast<int>(value) : 0;
}

}  // namespace hostboard
