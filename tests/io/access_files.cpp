/*
 * Makes login and TLS material for tests by running command-line tools through a shell. The hash
 * and certificate makers go through run_command, which collects what the tool prints. An
 * AccessFiles object owns one temporary folder from constructor to destructor, so paths from
 * write() and the certificate files last only as long as the object. The hash makers are static
 * and return text without touching that folder.
 */
#include "access_files.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

std::string run_command(const std::string& command, int* status) {
    FILE* const pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run: " + command);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // The loop above has read to end of file, so the command is not left blocked on a full pipe
    // while pclose waits for it.
    const int result = pclose(pipe);
    // A command that did not exit normally, such as one ended by a signal, gives -1, which no exit
    // status (0 to 255) can equal.
    if (status != nullptr) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return out;
}

// Base64 by hand: three bytes become four 6-bit digits, with = for missing bytes. "a:b" packs to
// 0x613A62, digits 24, 19, 41, 34, so "YTpi"; an empty password leaves "a:", which gives "YTo=".
std::string basic_authorization(const std::string& user, const std::string& password) {
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string text = user + ":" + password;
    std::string encoded;
    for (size_t i = 0; i < text.size(); i += 3) {
        // Without the cast, a byte above 127 would sign-extend where char is signed and spoil the
        // other digits.
        unsigned bits = static_cast<unsigned char>(text[i]) << 16;
        if (i + 1 < text.size()) bits |= static_cast<unsigned char>(text[i + 1]) << 8;
        if (i + 2 < text.size()) bits |= static_cast<unsigned char>(text[i + 2]);
        encoded += digits[(bits >> 18) & 63];
        encoded += digits[(bits >> 12) & 63];
        encoded += i + 1 < text.size() ? digits[(bits >> 6) & 63] : '=';
        encoded += i + 2 < text.size() ? digits[bits & 63] : '=';
    }
    return "Authorization: Basic " + encoded + "\r\n";
}

AccessFiles::AccessFiles() {
    // mkdtemp replaces the X's in place, so the string must be writable and afterwards holds the
    // real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "access-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    dir_ = pattern;
}

AccessFiles::~AccessFiles() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string AccessFiles::write(const std::string& name, const std::string& text,
                               mode_t mode) const {
    const std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the mode changes and the path is returned.
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), mode);
    return path;
}

std::string AccessFiles::htpasswd_line(const std::string& user, const std::string& password,
                                       const std::string& options) {
    // The password goes through standard input, not the command line.
    std::string line = run_command("printf '%s' '" + password + "' | htpasswd -ni " + options +
                                   " '" + user + "'");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

std::string AccessFiles::mkpasswd_hash(const std::string& password, const std::string& method) {
    std::string hash = run_command("printf '%s\\n' '" + password + "' | mkpasswd --stdin" +
                                   (method.empty() ? "" : " -m " + method));
    while (!hash.empty() && hash.back() == '\n') hash.pop_back();
    return hash;
}

void AccessFiles::make_certificates() const {
    const std::string d = "'" + dir_ + "'";
    int status = 0;
    // The order matters: signing needs the CA pair, the request and ext.cnf to exist already. The
    // && chain stops at the first failure and passes its status on.
    run_command(
        "cd " + d +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca_key.pem -out ca.pem -days 2"
            " -subj '/CN=lpd_cam test CA' 2>/dev/null"
            " && openssl req -newkey rsa:2048 -nodes -keyout key.pem -out cert.csr"
            " -subj '/CN=localhost' 2>/dev/null"
            " && printf 'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\\n' > ext.cnf"
            " && openssl x509 -req -in cert.csr -CA ca.pem -CAkey ca_key.pem -CAcreateserial"
            " -out cert.pem -days 2 -extfile ext.cnf 2>/dev/null"
            " && openssl genpkey -algorithm RSA -out other_key.pem 2>/dev/null",
        &status);
    if (status != 0) throw std::runtime_error("openssl could not make the test certificates");
}
