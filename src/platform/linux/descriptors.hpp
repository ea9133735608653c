#pragma once
// Small descriptor helpers shared by the Linux backend's files.
// Thread safety: stateless; callable from any thread.

#include "platform/handle.hpp"

namespace zelvora::platform::posix {

// Moves `handle` to a descriptor number of 3 or more (close-on-exec), so that
// making a child's standard error can never overwrite it. Descriptors 0 to 2
// are only handed out when the process itself runs without standard streams.
// Returns an invalid handle when the duplicate cannot be made.
UniqueHandle above_standard_streams(UniqueHandle handle) noexcept;

// A close-on-exec pipe whose two ends are both above the standard streams.
struct Pipe {
  UniqueHandle read;
  UniqueHandle write;
};
// Returns false and leaves errno set when the pipe cannot be made.
bool make_pipe(Pipe& pipe) noexcept;

}  // namespace zelvora::platform::posix
