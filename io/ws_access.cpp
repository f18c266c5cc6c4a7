// The WebSocket server's access hooks: its listening address and TLS, and the check of every
// request's credentials when the server has accounts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <string>

#include "io/ws_server.h"

namespace {

// Longest Authorization and Cookie values read; longer ones count as absent or wrong.
constexpr int authorization_room = 1024;
constexpr int cookie_room = 4096;

std::string header_text(lws* wsi, lws_token_indexes token, int room) {
    const int length = lws_hdr_total_length(wsi, token);
    if (length <= 0) return {};
    if (length >= room) return std::string(1, '\0');  // present, and not a usable value
    std::string text(static_cast<size_t>(length) + 1, '\0');
    const int copied = lws_hdr_copy(wsi, text.data(), length + 1, token);
    text.resize(copied > 0 ? static_cast<size_t>(copied) : 0);
    return text;
}

int add_header(lws* wsi, const char* name, const std::string& value, unsigned char** p,
               unsigned char* end) {
    return lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char*>(name),
                                       reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), p, end);
}

// 401 or 429 with a short text; the connection closes after it. No part of the answer says
// whether the user or the password was wrong.
int send_refusal(lws* wsi, AccessVerdict verdict, const std::string& retry_after) {
    const bool blocked = verdict == AccessVerdict::too_many_failures;
    const std::string body = blocked ? "Too many failed logins; try again later\n"
                                     : "Credentials required\n";
    const bool head = lws_hdr_total_length(wsi, WSI_TOKEN_HEAD_URI) > 0;
    unsigned char buffer[LWS_PRE + 1024];
    unsigned char* const start = buffer + LWS_PRE;
    unsigned char* p = start;
    unsigned char* const end = buffer + sizeof buffer;
    if (lws_add_http_common_headers(wsi, blocked ? 429 : HTTP_STATUS_UNAUTHORIZED,
                                    "text/plain; charset=utf-8", LWS_ILLEGAL_HTTP_CONTENT_LEN, &p,
                                    end) ||
        lws_add_http_header_content_length(wsi, body.size(), &p, end) ||
        add_header(wsi, "cache-control:", "no-store", &p, end) ||
        (blocked ? add_header(wsi, "retry-after:", retry_after, &p, end)
                 : add_header(wsi, "www-authenticate:", "Basic realm=\"lpd_cam\"", &p, end)) ||
        lws_finalize_write_http_header(wsi, start, &p, end)) {
        return -1;
    }
    if (!head) {
        std::memcpy(start, body.data(), body.size());
        if (lws_write(wsi, start, body.size(), LWS_WRITE_HTTP_FINAL) < 0) return -1;
    }
    return 1;
}

AccessRequest request_of(lws* wsi, char (&address)[64], const std::string& authorization,
                         const std::string& cookie) {
    address[0] = '\0';
    lws_get_peer_simple(wsi, address, sizeof address);
    return {address, authorization, cookie};
}

// Whether a socket can be bound to `address` (a numeric IPv4 or IPv6 address) on this machine.
bool is_local_address(const std::string& address) {
    sockaddr_in6 v6{};
    sockaddr_in v4{};
    const sockaddr* where = reinterpret_cast<const sockaddr*>(&v4);
    socklen_t size = sizeof v4;
    if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        where = reinterpret_cast<const sockaddr*>(&v6);
        size = sizeof v6;
    } else {
        return false;
    }
    const int fd = socket(where->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool bound = bind(fd, where, size) == 0;
    close(fd);
    return bound;
}

}  // namespace

void WSServer::setAccess(ServerAccess settings, FailureTable::Limits limits) {
    access = std::move(settings);
    failure_limits = limits;
}

bool WSServer::applyAccess(lws_context_creation_info& info) {
    if (!access.bind_address.empty()) {
        // The library would wait for an interface with the address to appear, the port closed
        // without a word; an address of no interface here fails the start instead.
        if (!is_local_address(access.bind_address)) return false;
        info.iface = access.bind_address.c_str();
    }
    if (!access.tls_cert.empty()) {
        info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
        info.ssl_cert_filepath = access.tls_cert.c_str();
        info.ssl_private_key_filepath = access.tls_key.c_str();
        // TLS 1.2 and newer; HTTP/1.1 only, as the pages and the stream are written for it.
        info.ssl_options_set = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1;
        info.alpn = "http/1.1";
    }
    guard.reset();
    if (access.accounts.empty()) return true;
    try {
        guard = std::make_unique<AccessGuard>(access.accounts, failure_limits);
    } catch (const std::exception&) {
        return false;  // no random key for the sessions
    }
    return true;
}

int WSServer::admit(lws* wsi) {
    if (!guard) return 0;
    char address[64];
    const std::string authorization =
        header_text(wsi, WSI_TOKEN_HTTP_AUTHORIZATION, authorization_room);
    const std::string cookie = header_text(wsi, WSI_TOKEN_HTTP_COOKIE, cookie_room);
    const AccessVerdict verdict = guard->check(
        request_of(wsi, address, authorization, cookie), AccessGuard::Clock::now());
    if (verdict == AccessVerdict::allowed_by_password || verdict == AccessVerdict::allowed_by_session)
        return 0;
    const auto block = std::chrono::ceil<std::chrono::seconds>(failure_limits.block).count();
    send_refusal(wsi, verdict, std::to_string(block));
    return 1;
}

int WSServer::addSessionCookie(lws* wsi, unsigned char** p, unsigned char* end) {
    if (!guard) return 0;
    // Only an answer to valid Basic credentials gets one (admit verified them just before), so
    // a session cannot renew itself.
    const std::string authorization =
        header_text(wsi, WSI_TOKEN_HTTP_AUTHORIZATION, authorization_room);
    const auto now = AccessGuard::Clock::now();
    if (authorization.empty() || !guard->remembers(authorization, now)) return 0;
    std::string cookie = std::string(AccessGuard::cookie_name) + "=" + guard->newSession(now) +
                         "; Path=/; Max-Age=" +
                         std::to_string(std::chrono::seconds(SessionTokens::lifetime).count()) +
                         "; HttpOnly; SameSite=Strict";
    if (!access.tls_cert.empty()) cookie += "; Secure";
    return add_header(wsi, "set-cookie:", cookie, p, end);
}
