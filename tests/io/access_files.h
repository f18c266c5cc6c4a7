// Files for the access tests, made with the real tools in a temporary folder that the destructor
// removes: password lines from htpasswd and mkpasswd, and a certificate authority with a server
// certificate for 127.0.0.1, ::1 and localhost signed by it (openssl).
#pragma once

#include <sys/types.h>

#include <string>

// Runs a shell command line; returns its standard output, `status` gets its exit status.
std::string run_command(const std::string& command, int* status = nullptr);

// "Authorization: Basic ..." with its CRLF, for a raw request.
std::string basic_authorization(const std::string& user, const std::string& password);

class AccessFiles {
public:
    AccessFiles();
    ~AccessFiles();
    AccessFiles(const AccessFiles&) = delete;
    AccessFiles& operator=(const AccessFiles&) = delete;

    const std::string& dir() const { return dir_; }
    // Writes `text` to dir/name with the given mode; returns the path.
    std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) const;
    // "user:hash" as `htpasswd -B` writes it (its options after -B, e.g. "-C 4", may be given).
    static std::string htpasswd_line(const std::string& user, const std::string& password,
                                     const std::string& options = "-B");
    // The hash `mkpasswd` makes of the password with the given method (its default when empty).
    static std::string mkpasswd_hash(const std::string& password, const std::string& method = "");
    // ca.pem, then cert.pem and key.pem signed by it, and other_key.pem (another key); returns the
    // folder's paths through dir().
    void make_certificates() const;

private:
    std::string dir_;
};
