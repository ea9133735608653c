#pragma once
// What one ReadFile call means for a reader: data, the end of the stream, a
// read to make again, or a failure. Apart from read_some so that the rules
// can be tested without a writer that provokes each case.
// Pure function; safe to call from any thread.

#include <windows.h>

namespace zelvora::platform::win32 {

enum class ReadOutcome { data, end, again, failed };

// `succeeded` and `bytes` are ReadFile's result, `error` GetLastError() after
// a failed call, `wanted` the bytes asked for and `is_pipe` whether the handle
// is a pipe. A pipe reports the end only as ERROR_BROKEN_PIPE (or
// ERROR_NO_DATA while closing): a successful read of 0 bytes from a pipe is a
// writer's zero-byte write, read again. From a file it is the end.
ReadOutcome classify_read(bool succeeded, DWORD bytes, DWORD error, DWORD wanted, bool is_pipe) noexcept;

}  // namespace zelvora::platform::win32
