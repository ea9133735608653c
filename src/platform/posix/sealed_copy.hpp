#pragma once
// A private, sealed in-memory copy of a file, for the launch check on a file
// that cannot be shielded from writers by a lease.
// Thread safety: stateless; callable from any thread.

#include "platform/platform.hpp"

namespace zelvora::platform::posix {

// Copies `source`'s whole content into a new memory file (leaving the
// source's offset alone), seals it against every change (write, grow,
// shrink, new seals) and rewinds it. The copy can be read, hashed and
// executed, and no process can alter it afterwards. Invalid handle on
// failure (errno set).
UniqueHandle make_sealed_copy(NativeHandle source) noexcept;

// Whether the content of `file`, read from its start, has this SHA-256.
bool has_sha256(NativeHandle file, const std::array<std::uint8_t, 32>& expected) noexcept;

}  // namespace zelvora::platform::posix
