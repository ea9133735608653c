#pragma once
// The debug escaper: text shown to a reader with every byte that would not
// show escaped, as in "\0\u{1f}\u{200b}".
// Pure functions; safe to call from any thread.

#include <string>
#include <string_view>

namespace zelvora::text {

// Which code points, besides the short forms, the escaper writes as \u{h}.
enum class DebugEscapes {
  // U+0000..U+001F and U+007F: for system messages.
  ascii_controls,
  // Controls, invisible formats, combining marks that would attach to a
  // quotation mark, private use and noncharacters (is_shown_as_unicode_escape):
  // for text a client sent.
  invisible,
};

// Appends `text` with \0 \t \r \n \\ \" for those characters, \u{h} (lower-case
// hex, no padding) for the code points `escapes` picks and every other
// character as it is. A byte that does not form UTF-8 is copied as it is
// under ascii_controls and written as \u{h} of the byte under invisible.
void append_debug_escaped(std::string& out, std::string_view text, DebugEscapes escapes);

// True for code points the `invisible` set writes as \u{h}.
bool is_shown_as_unicode_escape(char32_t code_point) noexcept;

}  // namespace zelvora::text
