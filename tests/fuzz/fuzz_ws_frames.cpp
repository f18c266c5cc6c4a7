// Fuzz target: WebSocket frames from a client of either sub-protocol after a valid upgrade. The
// first byte chooses the sub-protocol; the rest follows the upgrade request on the connection, which
// carries the account's credentials when the server has one.
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char* protocol = (data[0] & 1) ? "json" : "mjpeg";
    const std::string upgrade = std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                                "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: " +
                                protocol + "\r\n" + fuzz_credentials() + "\r\n";
    exchange(upgrade + std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
}
