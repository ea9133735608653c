#pragma once
// UTF-8 checks for captured output.
// Thread safety: stateless.

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvora {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view text) noexcept;

// The largest length <= `limit` at which `text` can be cut without splitting
// a character: `limit` moved back over at most three continuation bytes.
// Returns `limit` itself when `text[limit]` does not continue a character or
// when the bytes are not UTF-8 there anyway. Requires limit < text.size().
std::size_t utf8_cut_before(std::string_view text, std::size_t limit) noexcept;

// `text` with every byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD: text fit for output that must be UTF-8 (JSON).
std::string replace_ill_formed_utf8(std::string_view text);

}  // namespace zelvora
