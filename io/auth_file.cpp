/*
 * Turns a password file into a list of accounts, refusing the file at its first unusable line.
 * read_auth_file checks the file itself, then splits and checks each entry, with hash_problem
 * wording a refused hash. The returned text is the only sign of failure, so look at it before
 * using the accounts.
 */
#include "io/auth_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "io/password_hash.h"

namespace {

// Why a hash cannot be used, for the refusal's line.
const char* hash_problem(HashForm form) {
    switch (form) {
        case HashForm::plain_text:
            return "not a hash (a plain password?); make the file with htpasswd -B";
        case HashForm::unknown_scheme:
            return "a hash scheme this system's crypt does not know; use htpasswd -B or mkpasswd";
        case HashForm::legacy_scheme:
            return "a legacy hash scheme that is too weak; use htpasswd -B or mkpasswd";
        case HashForm::malformed:
            return "a malformed hash";
        case HashForm::usable:
            break;
    }
    return "";
}

}  // namespace

std::string read_auth_file(const std::string& path, AuthFile& file) {
    const std::string name = "\"" + path + "\"";
    std::ifstream in(path);
    struct stat st;
    if (!in || stat(path.c_str(), &st) != 0)
        return name + ": cannot be read: " + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return name + ": not a regular file";
    // Refusals above leave the caller's `file` untouched; one at a later line leaves the accounts
    // read before it.
    file = {};
    file.others_may_read = (st.st_mode & S_IROTH) != 0;

    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // The CR of a CRLF line end would otherwise become part of the hash.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::string where = name + " line " + std::to_string(number) + ": ";
        const size_t colon = line.find(':');
        // The first colon divides the line: "ann:x:y" gives user ann and hash x:y.
        if (colon == 0 || colon == std::string::npos) return where + "not a \"user:hash\" line";
        Account account{line.substr(0, colon), line.substr(colon + 1)};
        if (const HashForm form = hash_form(account.hash); form != HashForm::usable)
            return where + hash_problem(form);
        for (const Account& other : file.accounts)
            if (other.user == account.user) return where + "a user named on an earlier line";
        file.accounts.push_back(std::move(account));
    }
    // getline stops alike at the end of the file and on a read error, which would otherwise pass
    // as a shorter list.
    if (in.bad()) return name + ": cannot be read: " + std::strerror(errno);
    if (file.accounts.empty()) return name + ": holds no account";
    return {};
}
