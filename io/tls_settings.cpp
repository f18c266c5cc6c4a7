#include "io/tls_settings.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// A key protected by a pass phrase cannot be used by a service: no phrase is asked for.
int no_pass_phrase(char*, int, int, void*) { return -1; }

// The whole file into `text`; the reason when it cannot be read.
std::string read_whole(const std::string& path, std::string& text) {
    FILE* const file = fopen(path.c_str(), "r");
    if (file == nullptr) return std::strerror(errno);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    const int error = ferror(file) ? errno : 0;
    fclose(file);
    return error != 0 ? std::strerror(error) : "";
}

std::unique_ptr<BIO, BioFree> memory_of(const std::string& text) {
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string named(const char* setting, const std::string& path) {
    return std::string(setting) + " \"" + path + "\"";
}

}  // namespace

std::string check_tls_files(const std::string& cert_path, const std::string& key_path) {
    std::string cert_text, key_text;
    if (const std::string why = read_whole(cert_path, cert_text); !why.empty())
        return named("LPD_CAM_TLS_CERT", cert_path) + ": " + why;
    if (const std::string why = read_whole(key_path, key_text); !why.empty())
        return named("LPD_CAM_TLS_KEY", key_path) + ": " + why;

    const std::unique_ptr<X509, X509Free> cert(
        PEM_read_bio_X509(memory_of(cert_text).get(), nullptr, no_pass_phrase, nullptr));
    const std::unique_ptr<EVP_PKEY, KeyFree> key(
        PEM_read_bio_PrivateKey(memory_of(key_text).get(), nullptr, no_pass_phrase, nullptr));
    std::string problem;
    if (!cert) {
        problem = named("LPD_CAM_TLS_CERT", cert_path) + ": not a PEM certificate";
    } else if (!key) {
        problem = named("LPD_CAM_TLS_KEY", key_path) +
                  ": not a PEM private key (or one protected by a pass phrase)";
    } else if (X509_check_private_key(cert.get(), key.get()) != 1) {
        problem = named("LPD_CAM_TLS_KEY", key_path) + " does not belong to " +
                  named("LPD_CAM_TLS_CERT", cert_path);
    }
    // The key's bytes are not left in memory that is freed; the library's queued reasons are not
    // ours to report later.
    OPENSSL_cleanse(key_text.data(), key_text.size());
    ERR_clear_error();
    return problem;
}
