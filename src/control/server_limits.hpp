#pragma once
// The bounds the control server keeps under abuse. The defaults are the
// service's own; a test lowers them to reach them quickly.
// Thread safety: plain values, copied into the server when it starts.

#include <chrono>
#include <cstddef>

namespace zelvora::control {

struct ServerLimits {
  // A request's head and body must have arrived this long after its first
  // byte; a connection still receiving one then is closed (an HTTP/2 stream
  // is reset).
  std::chrono::milliseconds request_time_limit{std::chrono::seconds(30)};
  // Read buffers of HTTP/1 request heads not yet complete, all connections
  // together; a head that would need more is refused (503) and its
  // connection closed.
  std::size_t unfinished_head_bytes = 16 * 1'048'576;
  // Start bodies being received, all connections and both protocols
  // together (the memory each one holds, not its announced length): 64
  // bodies of the largest size a start takes at once, four times the starts
  // that may be in progress, while an honest body is a few hundred bytes. A
  // body that would need more is refused: 503 over HTTP/1.x (the connection
  // is closed), REFUSED_STREAM over HTTP/2.
  std::size_t unfinished_body_bytes = 64 * 1'048'576;
  // Starts waiting for or in their launch check: in total, and per
  // connection. One over either bound is refused at once (503).
  unsigned starts_in_progress = 16;
  unsigned starts_per_connection = 4;
  // HTTP/2: request bodies held and reply bytes not yet sent, per
  // connection; a stream that would need more is reset (REFUSED_STREAM).
  std::size_t http2_buffered_bytes = 4 * 1'048'576;
  // HTTP/2: a connection without streams and with nothing left to send for
  // this long gives its frame buffer's pages back (the next frame touches
  // them again). Not sooner: a busy connection is quiet between every two
  // turns, and giving the pages back costs a system call and a page fault.
  std::chrono::milliseconds http2_quiet_time{250};
};

}  // namespace zelvora::control
