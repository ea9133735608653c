#pragma once
// UTF-8 helpers for the start body decoder: encoding of one code point and
// decoding of the next one.
// Pure functions; safe to call from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvora::json {

// Appends the UTF-8 form of `code_point` (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t code_point);

// Decodes the code point that starts at bytes[at] and sets `length` to its
// byte count. `bytes` must be valid UTF-8 from `at` on.
char32_t decode_utf8(std::string_view bytes, std::size_t at, std::size_t& length) noexcept;

}  // namespace zelvora::json
