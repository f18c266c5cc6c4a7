/*
 * Turns environment variables into a ServerAccess, one setting after another, and returns at the
 * first problem with a text that names it. After such a return the later fields are still empty,
 * so access is complete only when the returned text is empty.
 */
#include "io/server_access.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "io/tls_settings.h"

namespace {

std::string setting(const char* name) {
    // Unset and empty variables both come out as an empty text.
    const char* const value = getenv(name);
    return value != nullptr ? value : "";
}

bool is_numeric_address(const std::string& text) {
    // Sized for the longer IPv6 form, so it holds an IPv4 result too.
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), address) == 1 ||
           inet_pton(AF_INET6, text.c_str(), address) == 1;
}

}  // namespace

std::string read_server_access(ServerAccess& access, std::vector<std::string>& warnings) {
    access = {};
    // Tests for presence, not content: a variable set to an empty text fails the address check
    // instead of meaning every interface.
    if (getenv("LPD_CAM_BIND") != nullptr) {
        access.bind_address = setting("LPD_CAM_BIND");
        if (!is_numeric_address(access.bind_address))
            return "LPD_CAM_BIND \"" + access.bind_address +
                   "\" is not an IPv4 or IPv6 address";
    }
    if (getenv("LPD_CAM_AUTH_FILE") != nullptr) {
        const std::string path = setting("LPD_CAM_AUTH_FILE");
        AuthFile file;
        if (const std::string problem = read_auth_file(path, file); !problem.empty())
            return "LPD_CAM_AUTH_FILE " + problem;
        if (file.others_may_read)
            warnings.push_back("LPD_CAM_AUTH_FILE \"" + path +
                               "\" may be read by every user of this system (chmod o-r it)");
        access.accounts = std::move(file.accounts);
    }
    access.tls_cert = setting("LPD_CAM_TLS_CERT");
    access.tls_key = setting("LPD_CAM_TLS_KEY");
    if (access.tls_cert.empty() != access.tls_key.empty())
        return "LPD_CAM_TLS_CERT and LPD_CAM_TLS_KEY must be set together";
    if (!access.tls_cert.empty()) return check_tls_files(access.tls_cert, access.tls_key);
    return {};
}
