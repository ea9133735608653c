#pragma once
// The reader of a child's standard error: turns the byte stream into log
// entries, one per line.
//
// Lines are cut only at "\n". An entry is the line without its "\n" and
// without one "\r" directly before that "\n"; a last piece without "\n" is
// an entry of its own. A line longer than MAX_LOG_LINE_BYTES becomes several
// entries of at most that many bytes, cut between characters. The reader
// stops at end of stream, at a read failure (the partial line is dropped),
// and at the first line that is not UTF-8: that line and everything after it
// are dropped (pieces of it already logged stay), but the pipe is still read
// to its end, so that the child's later writes succeed instead of raising
// SIGPIPE in it.
//
// Thread safety: one call owns its pipe and buffers; the log is shared.

#include "hub/log_buffer.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"

namespace zelvora {

// The pipe is read through one buffer of this size, one read per fill: half
// the pipe, so that a child writing flat out is woken once per half pipe
// rather than once per few lines, and writes on while the reader logs what
// it took (sizes chosen by measuring bench/hub_bench.cpp).
inline constexpr std::size_t STDERR_READ_BUFFER_BYTES = platform::STDERR_PIPE_BYTES / 2;

// Reads `pipe` until the reader stops (see above), appending to `log`, then
// closes the pipe. Blocks in the pipe's reads, never under a lock.
void read_stderr_lines(platform::UniqueHandle pipe, LogBuffer& log);

}  // namespace zelvora
