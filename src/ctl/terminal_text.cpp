// Escaping of control characters, and ANSI colours.

#include "ctl/terminal_text.hpp"

#include <cstdio>

namespace zelvora::ctl {
namespace {

// Makes text fit for a terminal: escape_controls copies well-formed UTF-8 and writes out control
// characters and stray bytes, and painted adds colour sequences. painted does not escape its text,
// so foreign text has to be escaped before it is painted; the other way round, the colour
// sequences themselves would be written out as "\e[31m".
std::string hex_escape(const char* format, unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t sequence_length(std::string_view text) {
  const auto byte = [&text](std::size_t index) { return static_cast<unsigned char>(text[index]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The narrowed second byte excludes overlong forms after E0 and F0, surrogates after ED, and
    // values above U+10FFFF after F4.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The size is compared first, so a sequence cut off at the end of the line is never read past.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t index = 2; index < length; ++index) {
    if (byte(index) < 0x80 || byte(index) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string escape_controls(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t at = 0;
  while (at < line.size()) {
    const auto byte = static_cast<unsigned char>(line[at]);
    if (byte < 0x80) {
      // A newline is not exempt and becomes "\x0a", so the text is to be split into lines
      // beforehand.
      if (byte == '\t' || (byte >= 0x20 && byte != 0x7F)) {
        out += static_cast<char>(byte);
      } else if (byte == 0x1B) {
        out += "\\e";
      } else if (byte == '\r') {
        out += "\\r";
      } else {
        out += hex_escape("\\x%02x", byte);
      }
      ++at;
      continue;
    }
    const std::size_t length = sequence_length(line.substr(at));
    if (length == 0) {
      out += hex_escape("\\x%02x", byte);
      // Advancing one byte lets decoding resume at once: E2 followed by "A" gives "\xe2A", and the
      // letter is kept.
      ++at;
    } else if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(line[at + 1]) <= 0x9F) {
      out += hex_escape("\\u{%x}", static_cast<unsigned char>(line[at + 1]));
      at += 2;
    } else {
      out.append(line.substr(at, length));
      at += length;
    }
  }
  return out;
}

std::string painted(bool on, Colour colour, std::string_view text) {
  if (!on) return std::string(text);
  std::string_view start;
  switch (colour) {
    case Colour::red: start = "\x1b[31m"; break;
    case Colour::green: start = "\x1b[32m"; break;
    case Colour::yellow: start = "\x1b[33m"; break;
    case Colour::bold: start = "\x1b[1m"; break;
  }
  return std::string(start) + std::string(text) + "\x1b[0m";
}

}  // namespace zelvora::ctl
