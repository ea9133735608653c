#pragma once
// Text for a person at a terminal: a child's log line that cannot move the
// cursor or change the screen, and colours for what matters.
// Thread safety: pure functions.

#include <string>
#include <string_view>

namespace zelvora::ctl {

// `line` with its control characters written out, so that printing it
// cannot rewrite the screen: C0 controls but the tab, DEL and the C1
// controls (U+0080..U+009F) as "\e", "\r", "\x07", "\u{9b}"; a backslash
// stays as it is. Bytes that are not UTF-8 become "\xff" (a lone 0x9b is a
// control sequence introducer to some terminals).
std::string escape_controls(std::string_view line);

enum class Colour { red, green, yellow, bold };

// `text` wrapped in the colour's escape sequences when `on`, else unchanged.
std::string painted(bool on, Colour colour, std::string_view text);

}  // namespace zelvora::ctl
