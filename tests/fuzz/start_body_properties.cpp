// Properties of start body decoding; see start_body_properties.hpp.

#include "start_body_properties.hpp"

#include <algorithm>
#include <variant>

#include "start_body/start_params.hpp"
#include "text/json_string.hpp"

namespace zelvora::testing {

namespace {

// Reads the decimal number at the end of `text`, removing it.
bool take_trailing_number(std::string_view& text, unsigned long long& out) {
  // At most 19 digits are taken, since any 19-digit number fits in 64 bits and the sum below
  // cannot overflow.
  std::size_t digits = 0;
  while (digits < text.size() && digits < 19 && text[text.size() - 1 - digits] >= '0' &&
         text[text.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits == 0) return false;
  out = 0;
  for (const char c : text.substr(text.size() - digits)) out = out * 10 + static_cast<unsigned>(c - '0');
  text.remove_suffix(digits);
  return true;
}

// Leaves `text` as it was when the suffix does not match.
bool take_suffix(std::string_view& text, std::string_view suffix) {
  if (text.size() < suffix.size() || text.substr(text.size() - suffix.size()) != suffix) return false;
  text.remove_suffix(suffix.size());
  return true;
}

// Empty when `error` is one line ending in a position inside `body`.
std::string position_violation(std::string_view body, const std::string& error) {
  std::string_view rest = error;
  unsigned long long line = 0;
  unsigned long long column = 0;
  if (!take_trailing_number(rest, column) || !take_suffix(rest, " column ") || !take_trailing_number(rest, line) ||
      !take_suffix(rest, " at line ") || rest.empty() || line == 0) {
    return "error text has no position: " + error;
  }
  if (error.find_first_of("\n\r") != std::string::npos) return "error text is not one line: " + error;
  std::size_t line_start = 0;
  // Skips line - 1 line feeds; a huge line number stops as soon as the body has no more.
  for (unsigned long long l = 1; l < line; ++l) {
    const std::size_t feed = body.find('\n', line_start);
    if (feed == std::string_view::npos) return "line past the end of the body: " + error;
    line_start = feed + 1;
  }
  // Without a further line feed, find gives npos and the minimum is the body's end.
  const std::size_t line_end = std::min(body.find('\n', line_start), body.size());
  if (column > line_end - line_start) {
    return "column past the end of its line: " + error;
  }
  return {};
}

std::string round_trip_violation(const StartParams& params) {
  const std::string path = text::json_string(params.path, text::JsonControls::unicode_escapes);
  const std::string arg = text::json_string(params.arg, text::JsonControls::unicode_escapes);
  // The object names arg before path while the array goes by position, path first, so a decoder
  // that mixes up the two fields shows.
  const std::string as_object = "{\"arg\":" + arg + ",\"path\":" + path + "}";
  const std::string as_array = "[" + path + "," + arg + "]";
  for (const std::string& again : {as_object, as_array}) {
    const auto decoded = decode_start_params(again);
    const auto* params_again = std::get_if<StartParams>(&decoded);
    if (params_again == nullptr) return "written back, the fields do not decode: " + std::get<std::string>(decoded);
    if (!(*params_again == params)) return "written back, the fields decode differently: " + again;
  }
  return {};
}

}  // namespace

std::string start_body_property_violation(std::string_view body) {
  const auto decoded = decode_start_params(body);
  // Both outcomes are checked: a refusal for its position, a success by writing the fields back
  // and decoding again.
  if (const auto* error = std::get_if<std::string>(&decoded)) return position_violation(body, *error);
  return round_trip_violation(std::get<StartParams>(decoded));
}

}  // namespace zelvora::testing
