// Who may use the camera's port when it has accounts: every request needs Basic credentials of an
// account, or a session cookie the server gave out for them. Wrong credentials count against the
// client's address (FailureTable); verified credentials are remembered briefly, so that neither a
// client polling the pages nor one reconnecting often makes the server compute a hash each time.
// Used by the server's service thread only.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "io/auth_file.h"
#include "io/failure_table.h"
#include "io/session_token.h"

// What a request offers: its client's address and its Authorization and Cookie headers.
struct AccessRequest {
    std::string_view address;
    std::string_view authorization;  // empty when absent
    std::string_view cookie;         // empty when absent
};

enum class AccessVerdict {
    allowed_by_password,  // valid Basic credentials
    allowed_by_session,   // a valid session cookie, without (valid) Basic credentials
    unauthorized,         // none of them: 401
    too_many_failures,    // the address is blocked: 429
};

class AccessGuard {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto remembered_for = std::chrono::minutes(1);
    static constexpr size_t remembered_at_most = 64;
    static constexpr const char* cookie_name = "lpd_cam_session";

    AccessGuard(std::vector<Account> accounts, FailureTable::Limits limits);

    AccessVerdict check(const AccessRequest& request, Clock::time_point now);
    // True when these Basic credentials were verified within the last remembered_for; neither
    // computes a hash nor counts a failure.
    bool remembers(std::string_view authorization, Clock::time_point now) const;
    // The value of the session cookie to hand out now.
    std::string newSession(Clock::time_point now) const { return sessions_.issue(now); }
    // Hash computations so far (the cost that the cache and the blocks keep down).
    unsigned long hashesComputed() const { return hashes_computed_; }

private:
    // True when the Authorization value holds the Basic credentials of an account.
    bool verify(std::string_view authorization, Clock::time_point now);
    void remember(const std::string& digest, Clock::time_point now);

    std::vector<Account> accounts_;
    FailureTable failures_;
    SessionTokens sessions_;
    // SHA-256 of verified Authorization values, with the time until which they count.
    std::map<std::string, Clock::time_point> verified_;
    unsigned long hashes_computed_ = 0;
};

// The cookie named `name` in a Cookie header's value, empty when it is not there.
std::string_view cookie_value(std::string_view header, std::string_view name);
// User and password of a Basic Authorization value; false when it is not one.
bool basic_credentials(std::string_view authorization, std::string& user, std::string& password);
