// Failed logins per client address: after `failures` failures within `window`, the address is
// refused for `block`, without its credentials being checked. The table holds at most
// `addresses` entries; when it is full, entries that no longer count go first, then the oldest
// of those not blocked.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>

class FailureTable {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        int failures = 10;
        Clock::duration window = std::chrono::minutes(1);
        Clock::duration block = std::chrono::minutes(1);
        size_t addresses = 1024;
    };

    explicit FailureTable(Limits limits) : limits_(limits) {}

    bool blocked(const std::string& address, Clock::time_point now) const;
    // Counts one failure of `address`; true when this one starts its block.
    bool fail(const std::string& address, Clock::time_point now);
    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        Clock::time_point first;  // the first failure of the current window
        int failures = 0;
        Clock::time_point blocked_until;
    };
    // Whether an entry still changes an answer: blocked, or failures within the window.
    bool counts(const Entry& entry, Clock::time_point now) const;
    void make_room(Clock::time_point now);

    Limits limits_;
    std::unordered_map<std::string, Entry> entries_;
};
