// The password file of the camera's port: one "user:hash" line per account, as `htpasswd -B`
// writes it (or a user name and a hash from `mkpasswd`); blank lines and lines that start with
// '#' are skipped.
#pragma once

#include <string>
#include <vector>

struct Account {
    std::string user;
    std::string hash;
};

struct AuthFile {
    std::vector<Account> accounts;
    bool others_may_read = false;  // the file's mode lets every user of the system read it
};

// Reads the file at `path` into `file`. Returns an empty text, or what is wrong, naming the file
// and, for a bad line, its number; never a user name or a hash.
std::string read_auth_file(const std::string& path, AuthFile& file);
