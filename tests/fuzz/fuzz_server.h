// The WebSocket server of the fuzz targets: started once per process on a free loopback port,
// with a frame and a document to send, and a raw client connection per input. With
// LPD_FUZZ_ACCESS=1 in the environment the server has an account ("fuzz", password "fuzz") and
// TLS, and each input goes through a TLS connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The port of the running server.
int fuzz_server_port();
// The Authorization header line (with its CRLF) of the server's account when it has one, else
// empty: what a well-behaved client sends.
std::string fuzz_credentials();
// Connects, sends `bytes` and ends the sending side, reads whatever comes back until the server
// closes the connection or 100 ms pass, and closes. Returns what was read. Aborts when the server
// then no longer answers a plain request within 30 s.
std::string exchange(const std::string& bytes);
