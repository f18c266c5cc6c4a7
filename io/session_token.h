// Short-lived tokens that stand for credentials the server has verified: the viewer's session
// cookie. A browser cannot put an Authorization header on a WebSocket connection, but it sends
// the cookies of the camera's origin with it. A token is its expiry and an HMAC-SHA-256 of it
// with a key made at random when the server starts, so a restart ends every session.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

class SessionTokens {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto lifetime = std::chrono::minutes(10);

    SessionTokens();
    // A token valid until now + lifetime.
    std::string issue(Clock::time_point now) const;
    bool valid(std::string_view token, Clock::time_point now) const;

private:
    std::string signature(std::string_view expiry) const;

    std::array<unsigned char, 32> key_{};
};
