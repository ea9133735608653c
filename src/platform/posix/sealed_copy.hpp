#pragma once
// A private, sealed in-memory copy of a file, for the launch check on a file
// that cannot be shielded from writers by a lease.
// Thread safety: stateless; callable from any thread.

#include "platform/platform.hpp"

namespace zelvora::platform::posix {

// Copies everything from `source`'s current offset to its end into a new
// memory file, seals it against every change (write, grow, shrink, new
// seals) and rewinds it. The copy can be read, hashed and executed, and no
// process can alter it afterwards. Invalid handle on failure (errno set).
UniqueHandle make_sealed_copy(NativeHandle source) noexcept;

}  // namespace zelvora::platform::posix
