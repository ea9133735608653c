#pragma once
// A private, sealed in-memory copy of a file, for the launch check on a file
// that cannot be shielded from writers by a lease.
// Thread safety: stateless; callable from any thread.

#include <cstddef>

#include "platform/handle.hpp"

namespace zelvora::platform::posix {

// The largest file copied into memory; a larger one is not copied.
inline constexpr std::size_t MAX_SEALED_COPY_BYTES = std::size_t{1} << 30;

// Copies `source`'s whole content into a new memory file (leaving the
// source's offset alone), seals it against every change (write, grow,
// shrink, new seals) and rewinds it. The copy can be read, hashed and
// executed, and no process can alter it afterwards. Invalid handle on
// failure (errno set), and when the content is larger than
// MAX_SEALED_COPY_BYTES (EFBIG).
UniqueHandle make_sealed_copy(NativeHandle source) noexcept;

}  // namespace zelvora::platform::posix
