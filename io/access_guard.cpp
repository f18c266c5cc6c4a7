/*
 * Decides whether a request may pass, by password or by session cookie, and counts failed
 * passwords per address. check() first asks failures_ whether the address is blocked, then lets
 * verify() test the Authorization header, and last looks up the cookie in sessions_. verify()
 * keeps the digests of accepted headers in verified_ for a limited time, so that repeated requests
 * skip the password hash. The caller supplies the current time, which expiry and blocking are
 * measured against.
 */
#include "io/access_guard.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "io/password_hash.h"

namespace {

std::string sha256_of(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

int base64_digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64 with its padding; false on any other character or length.
bool base64_decode(std::string_view text, std::string& out) {
    if (text.size() % 4 != 0) return false;
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    out.clear();
    unsigned bits = 0;
    int count = 0;
    for (size_t i = 0; i < text.size() - padding; ++i) {
        const int digit = base64_digit(text[i]);
        if (digit < 0) return false;
        bits = (bits << 6) | static_cast<unsigned>(digit);
        // Each digit adds 6 bits, and a byte leaves as soon as 8 are there. "TWE=" has three
        // digits: the counts 6, 12 and 10 give two bytes, "Ma", and the last 2 bits are dropped.
        if ((count += 6) >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return true;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

}  // namespace

// For "a=1; sid=xyz" and the name "sid" this returns "xyz"; "sid2=q" does not match, as '=' must
// follow the name directly. The first match wins, and a missing cookie looks like an empty one.
// The result points into header, which must outlive it.
std::string_view cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const size_t end = std::min(header.find(';'), header.size());
        std::string_view item = header.substr(0, end);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        if (item.size() > name.size() && item.substr(0, name.size()) == name &&
            item[name.size()] == '=')
            return item.substr(name.size() + 1);
        header.remove_prefix(std::min(end + 1, header.size()));
    }
    return {};
}

bool basic_credentials(std::string_view authorization, std::string& user, std::string& password) {
    if (!starts_with_nocase(authorization, "Basic ")) return false;
    std::string_view encoded = authorization.substr(6);
    while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
    while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
    std::string decoded;
    if (!base64_decode(encoded, decoded)) return false;
    // The first colon splits, so a password may hold colons itself: "u:p:q" gives "u" and "p:q".
    // Both outputs stay untouched on failure.
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos) return false;
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

AccessGuard::AccessGuard(std::vector<Account> accounts, FailureTable::Limits limits)
    : accounts_(std::move(accounts)), failures_(limits) {}

AccessVerdict AccessGuard::check(const AccessRequest& request, Clock::time_point now) {
    const std::string address(request.address);
    // Asked first, so a blocked address costs no password hash, and even a valid session is
    // refused.
    if (failures_.blocked(address, now)) return AccessVerdict::too_many_failures;
    if (!request.authorization.empty()) {
        if (verify(request.authorization, now)) return AccessVerdict::allowed_by_password;
        // A wrong guess counts; a valid session beside it still lets the request through.
        if (failures_.fail(address, now)) return AccessVerdict::too_many_failures;
    }
    const std::string_view session = cookie_value(request.cookie, cookie_name);
    if (!session.empty() && sessions_.valid(session, now)) return AccessVerdict::allowed_by_session;
    return AccessVerdict::unauthorized;
}

// Only looks: an expired entry counts as absent but stays until verify() or remember() erases it.
bool AccessGuard::remembers(std::string_view authorization, Clock::time_point now) const {
    const auto it = verified_.find(sha256_of(authorization));
    return it != verified_.end() && now < it->second;
}

bool AccessGuard::verify(std::string_view authorization, Clock::time_point now) {
    // Covers the whole header, so another user or password misses the entry, and the header itself
    // is not stored.
    const std::string digest = sha256_of(authorization);
    if (const auto it = verified_.find(digest); it != verified_.end()) {
        if (now < it->second) return true;
        verified_.erase(it);
    }
    std::string user, password;
    // The empty check also protects accounts_.front() below.
    if (!basic_credentials(authorization, user, password) || accounts_.empty()) return false;
    const auto account = std::find_if(accounts_.begin(), accounts_.end(),
                                      [&](const Account& a) { return a.user == user; });
    // An unknown user costs the same hash computation as a wrong password, so the answer's time
    // does not tell which part was wrong.
    const std::string& hash = account != accounts_.end() ? account->hash : accounts_.front().hash;
    ++hashes_computed_;
    // password_matches() must stay the left operand: the other way round, an unknown user would
    // skip the hash. The right operand refuses an unknown user who gives the first account's
    // password.
    const bool matches = password_matches(password, hash) && account != accounts_.end();
    if (matches) remember(digest, now);
    return matches;
}

void AccessGuard::remember(const std::string& digest, Clock::time_point now) {
    // Expired entries go first; if the table is still full, the entry that expires soonest makes
    // room for the new one.
    std::erase_if(verified_, [&](const auto& item) { return item.second <= now; });
    if (verified_.size() >= remembered_at_most) {
        verified_.erase(std::min_element(verified_.begin(), verified_.end(), [](const auto& a,
                                                                               const auto& b) {
            return a.second < b.second;
        }));
    }
    verified_[digest] = now + remembered_for;
}
