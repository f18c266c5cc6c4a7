// The certificate and private key of the camera's port (PEM files), checked before the server
// starts so that a missing, unreadable or mismatched pair stops the start with a clear message
// instead of a library's log line.
#pragma once

#include <string>

// An empty text when `cert_path` holds a PEM certificate and `key_path` the unencrypted PEM
// private key that belongs to it; otherwise what is wrong, naming the setting and the file.
std::string check_tls_files(const std::string& cert_path, const std::string& key_path);
