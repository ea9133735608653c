// UTF-8 encoding and decoding for the start body decoder (validation is
// the shared is_valid_utf8 of utf8.hpp).
// Pure functions; safe to call from any thread.

#include "text/json_utf8.hpp"

#include <cstdint>

namespace zelvora::json {

// Picks the length by range, then puts the top bits in the lead byte and six in each byte after
// it: U+20AC is written as E2 82 AC.
void append_utf8(std::string& out, char32_t code_point) {
  const auto cp = static_cast<std::uint32_t>(code_point);
  auto put = [&out](std::uint32_t byte) { out += static_cast<char>(static_cast<unsigned char>(byte)); };
  if (cp < 0x80U) {
    put(cp);
  } else if (cp < 0x800U) {
    put(0xC0U | (cp >> 6U));
    put(0x80U | (cp & 0x3FU));
  } else if (cp < 0x10000U) {
    put(0xE0U | (cp >> 12U));
    put(0x80U | ((cp >> 6U) & 0x3FU));
    put(0x80U | (cp & 0x3FU));
  } else {
    put(0xF0U | (cp >> 18U));
    put(0x80U | ((cp >> 12U) & 0x3FU));
    put(0x80U | ((cp >> 6U) & 0x3FU));
    put(0x80U | (cp & 0x3FU));
  }
}

// Reads the length from the lead byte alone, so the bytes must be validated first;
// append_debug_escaped calls this only for sequences that passed is_valid_utf8.
char32_t decode_utf8(std::string_view bytes, std::size_t at, std::size_t& length) noexcept {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  std::uint32_t cp = 0;
  if (lead < 0x80U) {
    length = 1;
    return lead;
  }
  if (lead < 0xE0U) {
    length = 2;
    cp = lead & 0x1FU;
  } else if (lead < 0xF0U) {
    length = 3;
    cp = lead & 0x0FU;
  } else {
    length = 4;
    cp = lead & 0x07U;
  }
  // Each further byte adds six low bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
  for (std::size_t k = 1; k < length; ++k) {
    cp = (cp << 6U) | (static_cast<unsigned char>(bytes[at + k]) & 0x3FU);
  }
  return static_cast<char32_t>(cp);
}

}  // namespace zelvora::json
