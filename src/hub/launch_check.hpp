#pragma once
// The launch check: a program may run only if the SHA-256 digest of its file
// is the accepted one.
// Thread safety: stateless; any number of checks may run at once.

#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "platform/file.hpp"

namespace zelvora {

// 64 lower-case hexadecimal digits, high half of each byte first.
std::string to_hex(const platform::Sha256Digest& digest);

// to_hex(platform::sha256_of_file(file)), or "" when a read fails.
std::string file_digest(platform::NativeHandle file);

// The text a client reads when its program is refused. `computed` is the
// file's digest; empty when the file could not be opened or read, when it
// lies where the service launches nothing from, and when not every local
// user may read it.
std::string refusal_text(std::string_view computed, std::string_view accepted);

// Opens the file at `path` (made full against the current directory, judged
// by platform::open_checked_file) and compares its digest with `accepted`,
// exactly. On acceptance the file is returned still open, shielded from
// change, ready to be launched; the caller owns it. Otherwise the refusal
// text. Acceptance does not depend on who may read the file. Once
// `cancelled` is requested, or once a writer waits for the file, the hashing
// stops at its next read, and the file is let go and refused.
std::variant<platform::CheckedFile, std::string> check_launch(std::string_view path, std::string_view accepted,
                                                              const std::stop_token& cancelled = {});

}  // namespace zelvora
