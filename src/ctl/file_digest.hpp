#pragma once
// The SHA-256 of a file read through an open handle, as text.
// Thread safety: stateless.

#include <optional>
#include <string>

#include "platform/handle.hpp"

namespace zelvora::ctl {

// Lower-case hex of the SHA-256 of everything read from `file` until its end;
// nullopt when a read fails.
std::optional<std::string> sha256_hex(platform::NativeHandle file);

}  // namespace zelvora::ctl
