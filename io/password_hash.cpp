#include "io/password_hash.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <memory>

namespace {

// The hash of `password` with the setting (scheme, cost and salt) of `setting`; empty when the
// setting is not one libcrypt can use. The work area (about 32 KiB) is kept per thread.
std::string crypt_text(const std::string& password, const std::string& setting) {
    thread_local const auto area = std::make_unique<crypt_data>();  // zeroed, as crypt_rn asks
    const char* const out = crypt_rn(password.c_str(), setting.c_str(), area.get(), sizeof *area);
    if (out == nullptr || out[0] == '*') return {};
    return out;
}

// Whether libcrypt can make settings for the "$id$" prefix of `hash`.
bool known_scheme(const std::string& hash) {
    const size_t end = hash.find('$', 1);
    if (end == std::string::npos) return false;
    const std::string prefix = hash.substr(0, end + 1);
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    return crypt_gensalt_rn(prefix.c_str(), 0, nullptr, 0, setting, sizeof setting) != nullptr;
}

}  // namespace

HashForm hash_form(const std::string& hash) {
    if (hash.empty() || hash[0] != '$') return HashForm::plain_text;
    switch (crypt_checksalt(hash.c_str())) {
        case CRYPT_SALT_OK:
        case CRYPT_SALT_TOO_CHEAP:  // a low cost is the owner's choice, e.g. htpasswd -B -C 4
            break;
        case CRYPT_SALT_METHOD_DISABLED:
        case CRYPT_SALT_METHOD_LEGACY:
            return HashForm::legacy_scheme;
        default:
            return known_scheme(hash) ? HashForm::malformed : HashForm::unknown_scheme;
    }
    // A well-formed hash of a known scheme gives a hash of its own length for any password.
    const std::string probe = crypt_text("", hash);
    return probe.size() == hash.size() ? HashForm::usable : HashForm::malformed;
}

bool password_matches(const std::string& password, const std::string& hash) {
    const std::string computed = crypt_text(password, hash);
    // The same length for any password of a usable hash; the bytes compared in constant time.
    return !computed.empty() && computed.size() == hash.size() &&
           CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
}
