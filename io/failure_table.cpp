/*
 * Counts failures per address and blocks an address once the count reaches the limit. Callers ask
 * blocked() first and report to fail(), passing the current time to both. Expired entries stay
 * until make_room() needs their place.
 */
#include "io/failure_table.h"

#include <algorithm>

bool FailureTable::blocked(const std::string& address, Clock::time_point now) const {
    const auto it = entries_.find(address);
    return it != entries_.end() && now < it->second.blocked_until;
}

bool FailureTable::fail(const std::string& address, Clock::time_point now) {
    auto it = entries_.find(address);
    if (it == entries_.end()) {
        make_room(now);
        it = entries_.emplace(address, Entry{now, 0, {}}).first;
    }
    Entry& entry = it->second;
    // The window is over: counting restarts with this failure, at 1 after the increment below.
    if (now - entry.first >= limits_.window) entry = Entry{now, 0, entry.blocked_until};
    // With a limit of 10, the first nine failures return false and the tenth starts the block.
    if (++entry.failures < limits_.failures) return false;
    // The block starts anew, and so does the count: failures while blocked are not checked.
    entry = Entry{now, 0, now + limits_.block};
    return true;
}

bool FailureTable::counts(const Entry& entry, Clock::time_point now) const {
    return now < entry.blocked_until || now - entry.first < limits_.window;
}

void FailureTable::make_room(Clock::time_point now) {
    if (entries_.size() < limits_.addresses) return;
    std::erase_if(entries_, [&](const auto& item) { return !counts(item.second, now); });
    if (entries_.size() < limits_.addresses) return;
    // The oldest entry that is not blocked goes (a blocked one only when all are).
    const auto oldest = std::min_element(entries_.begin(), entries_.end(), [&](const auto& a,
                                                                               const auto& b) {
        const bool a_blocked = now < a.second.blocked_until;
        const bool b_blocked = now < b.second.blocked_until;
        // When just one of the two is blocked, the other sorts first and so is removed first.
        return a_blocked != b_blocked ? b_blocked : a.second.first < b.second.first;
    });
    entries_.erase(oldest);
}
