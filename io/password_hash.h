// Password hashes of the camera port's password file, checked with the system's libcrypt: bcrypt
// as `htpasswd -B` writes it, yescrypt and SHA-crypt as `mkpasswd` writes them, and the other
// schemes that crypt(3) accepts and does not call legacy.
#pragma once

#include <string>

enum class HashForm {
    usable,
    plain_text,      // no "$scheme$" prefix: a password as it is, or a legacy DES hash
    unknown_scheme,  // a prefix that libcrypt does not know (e.g. htpasswd's default $apr1$)
    legacy_scheme,   // a scheme libcrypt knows but calls too weak (md5crypt, DES)
    malformed,       // a known scheme whose salt or hash part is wrong
};

// What a hash text of the password file is; only a usable one can check a password. Computes
// one hash, so it costs as much as a login.
HashForm hash_form(const std::string& hash);

// True when `password` is the one `hash` was made from; the result is compared in constant time.
bool password_matches(const std::string& password, const std::string& hash);
