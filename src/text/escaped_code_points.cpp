// The code points the debug escaper's `invisible` set writes as \u{h}
// instead of as themselves: controls, invisible format characters, combining marks that
// would attach to the quotation mark or the preceding character, private
// use and noncharacters. Readers of an error see every such byte.
// Pure function over a constant table; safe to call from any thread.

#include <algorithm>
#include <array>

#include "text/debug_escape.hpp"

namespace zelvora::text {

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Sorted, non-overlapping. A table, three ranges to a line.
// clang-format off
constexpr std::array ESCAPED = {
    Range{0x0000, 0x001F},   Range{0x007F, 0x009F},   Range{0x00AD, 0x00AD},   // controls, soft hyphen
    Range{0x0300, 0x036F},   Range{0x0483, 0x0489},                            // combining diacritics
    Range{0x0591, 0x05BD},   Range{0x05BF, 0x05BF},   Range{0x05C1, 0x05C2},   // Hebrew points
    Range{0x05C4, 0x05C5},   Range{0x05C7, 0x05C7},
    Range{0x0600, 0x0605},   Range{0x0610, 0x061A},   Range{0x061C, 0x061C},   // Arabic marks and formats
    Range{0x064B, 0x065F},   Range{0x0670, 0x0670},   Range{0x06D6, 0x06DD},
    Range{0x06DF, 0x06E4},   Range{0x06E7, 0x06E8},   Range{0x06EA, 0x06ED},
    Range{0x070F, 0x070F},   Range{0x0711, 0x0711},   Range{0x0730, 0x074A},   // Syriac
    Range{0x0900, 0x0902},   Range{0x093A, 0x093A},   Range{0x093C, 0x093C},   // Devanagari signs
    Range{0x0941, 0x0948},   Range{0x094D, 0x094D},   Range{0x0951, 0x0957},
    Range{0x0962, 0x0963},
    Range{0x180B, 0x180F},                                                     // Mongolian selectors
    Range{0x1AB0, 0x1AFF},   Range{0x1DC0, 0x1DFF},                            // combining supplements
    Range{0x200B, 0x200F},   Range{0x2028, 0x202E},   Range{0x2060, 0x2064},   // invisible formats
    Range{0x2066, 0x206F},   Range{0x20D0, 0x20F0},                            // marks for symbols
    Range{0x302A, 0x302F},   Range{0x3099, 0x309A},                            // CJK tone, kana marks
    Range{0xD800, 0xF8FF},                                                     // surrogates, private use
    Range{0xFDD0, 0xFDEF},   Range{0xFE00, 0xFE0F},   Range{0xFE20, 0xFE2F},   // nonchars, selectors
    Range{0xFEFF, 0xFEFF},   Range{0xFFF0, 0xFFFB},   Range{0xFFFE, 0xFFFF},
    Range{0x1D165, 0x1D169}, Range{0x1D16D, 0x1D182}, Range{0x1D185, 0x1D18B}, // musical marks
    Range{0x1D1AA, 0x1D1AD},
    Range{0xE0000, 0xE0FFF},                                                   // tags, selectors
    Range{0xF0000, 0x10FFFF},                                                  // private use planes
};
// clang-format on

}  // namespace

bool is_shown_as_unicode_escape(char32_t code_point) noexcept {
  // Every plane's last two code points are noncharacters.
  if ((code_point & 0xFFFEU) == 0xFFFEU) return true;
  const auto after = std::upper_bound(ESCAPED.begin(), ESCAPED.end(), code_point,
                                      [](char32_t cp, const Range& range) { return cp < range.first; });
  return after != ESCAPED.begin() && code_point <= std::prev(after)->last;
}

}  // namespace zelvora::text
