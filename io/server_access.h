// Who may reach the camera's port and how, from the environment: LPD_CAM_BIND (the address to
// listen on), LPD_CAM_AUTH_FILE (the password file) and LPD_CAM_TLS_CERT with LPD_CAM_TLS_KEY
// (HTTPS and WSS only). Every setting is optional; without them the port is open as before.
#pragma once

#include <string>
#include <vector>

#include "io/auth_file.h"

struct ServerAccess {
    std::string bind_address;       // numeric IPv4 or IPv6 address; empty: every interface
    std::vector<Account> accounts;  // empty: no credentials needed
    std::string tls_cert;           // both empty: plain HTTP and WebSocket
    std::string tls_key;
};

// Reads and checks the settings. Returns an empty text, or what is wrong, naming the setting;
// `warnings` gets what is allowed but unwise (a password file that any user may read). Nothing
// it returns holds a password or a hash.
std::string read_server_access(ServerAccess& access, std::vector<std::string>& warnings);
