#pragma once
// Drives one control-server connection with the bytes of a fuzz input, the
// way an accepted client is served: the server's end of a socket pair goes to
// serve_connection() (protocol detector, then the HTTP/1 or HTTP/2
// connection, the real routes and a hub that accepts no program), the client
// end writes the bytes, ends its side and reads every reply until the server
// has closed. The run ends when the connection object is gone; a connection
// that is still alive INPUT_DEADLINE after the input began ends the process
// (a hang is a finding).
//
// Input layout: the first byte is the plan, the rest are the client's bytes.
//   bits 0-5 (n)  the bytes go out in writes of n*n bytes (n == 0: one write),
//                 each taken by the server before the next is written; the
//                 16th write takes the rest;
//   bit 6         small socket buffers, so requests and replies move in pieces;
//   bit 7         HTTP/2: wait until the replies stop before ending the
//                 client's side (HTTP/1 answers everything anyway).
// For HTTP/2 the client connection preface goes out before the bytes.
//
// Thread safety: one call at a time. The server state (hub, blocking pool,
// io_context) is made on the first call and shared by all calls. Linux only
// (an AF_UNIX socket pair stands in for the accepted TCP socket).

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace zelvora::testing {

enum class FuzzedProtocol { http1, http2 };

inline constexpr auto INPUT_DEADLINE = std::chrono::seconds(10);

// Runs one input. Returns a description of the first broken property of the
// replies (connection_replies.hpp) or of a budget left charged once the
// connection has ended, or "" when all hold.
std::string run_connection_input(FuzzedProtocol protocol, std::span<const std::uint8_t> input);

}  // namespace zelvora::testing
