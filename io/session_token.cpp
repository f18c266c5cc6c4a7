/*
 * Issues and checks signed expiry tokens without storing them. issue writes the expiry in seconds,
 * a dot and the signature in hex; valid splits at the dot, computes the signature again from the
 * expiry text and compares. The key lives in the object, so a token is valid just for the instance
 * that issued it.
 */
#include "io/session_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <charconv>
#include <stdexcept>

namespace {

long long seconds_of(SessionTokens::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

SessionTokens::SessionTokens() {
    if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1)
        throw std::runtime_error("no random bytes for the session key");
}

std::string SessionTokens::signature(std::string_view expiry) const {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
         reinterpret_cast<const unsigned char*>(expiry.data()), expiry.size(), mac, &length);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, then the low half: byte 0xA7 becomes "a7".
        text += digits[mac[i] >> 4];
        text += digits[mac[i] & 15];
    }
    return text;
}

std::string SessionTokens::issue(Clock::time_point now) const {
    const std::string expiry = std::to_string(seconds_of(now + lifetime));
    return expiry + "." + signature(expiry);
}

bool SessionTokens::valid(std::string_view token, Clock::time_point now) const {
    const size_t dot = token.find('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view expiry = token.substr(0, dot);
    long long seconds = 0;
    const auto [end, error] = std::from_chars(expiry.data(), expiry.data() + expiry.size(), seconds);
    // The whole text before the dot must be one number: an empty one or "12x" is refused.
    if (error != std::errc() || end != expiry.data() + expiry.size()) return false;
    // The signature compared in constant time, so that its bytes cannot be guessed one by one.
    const std::string_view given = token.substr(dot + 1);
    const std::string expected = signature(expiry);
    // The lengths must match first, since CRYPTO_memcmp reads expected.size() bytes from both
    // sides. A token is refused from its expiry second on.
    return given.size() == expected.size() &&
           CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0 &&
           seconds_of(now) < seconds;
}
