// Descriptions of the value an "invalid type" error found: floating-point
// writing and string quoting (with the debug escaper).
// Pure functions; safe to call from any thread.

#include "start_body/value_description.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <type_traits>

#include "text/debug_escape.hpp"

namespace zelvora::json {

// Takes the shortest digits and exponent from to_chars, then places the decimal point itself, so
// the layout does not depend on the library's: 1000 arrives as 1e+03 and leaves as 1000.0.
std::string write_float(double value) {
  std::string out;
  // signbit, unlike a comparison with zero, also sees the sign of -0.0.
  if (std::signbit(value)) out += '-';
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0) return out + "0.0";
  // Infinity and NaN must leave here, because their text has no exponent for the parsing below to
  // find.
  if (!std::isfinite(magnitude)) return out + (std::isnan(magnitude) ? "NaN" : "inf");

  // The shortest round-trip digits, as d[.ddd]e<sign><exponent>.
  std::array<char, 64> buffer{};
  const auto written =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude, std::chars_format::scientific);
  const std::string_view scientific(buffer.data(), static_cast<std::size_t>(written.ptr - buffer.data()));
  const std::size_t e_at = scientific.find('e');
  std::string digits(1, scientific[0]);
  // An 'e' past index 1 means a point at index 1, which is skipped: 1.5e+20 gives the digits 15.
  if (e_at > 1) digits.append(scientific.substr(2, e_at - 2));
  std::string_view exponent_text = scientific.substr(e_at + 1);
  const bool exponent_negative = exponent_text.front() == '-';
  exponent_text.remove_prefix(1);  // to_chars always writes the exponent's sign
  int exponent_magnitude = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent_magnitude);

  // value = digits * 10^(k - d): k digits before the decimal point.
  const int d = static_cast<int>(digits.size());
  // Scientific form has one digit before the point, hence the 1: 1.5e+20 gives k = 21 and d = 2.
  const int k = (exponent_negative ? -exponent_magnitude : exponent_magnitude) + 1;
  const auto count = [](int n) { return static_cast<std::size_t>(n); };
  if (k >= d && k <= 16) {
    out += digits;
    out.append(count(k - d), '0');
    out += ".0";
  } else if (k >= 1 && k <= 16) {
    out.append(digits, 0, count(k));
    out += '.';
    out.append(digits, count(k));
  } else if (k >= -4 && k <= 0) {
    // For 0.00015, k is -3, so three zeros precede the digits 15.
    out += "0.";
    out.append(count(-k), '0');
    out += digits;
  } else {
    out += digits[0];
    if (d > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(k - 1);
  }
  return out;
}

std::string describe_number(const Number& number) {
  // The lambda takes its value by copy so that decltype names the plain type; a reference would
  // never compare equal to double.
  return std::visit(
      [](auto value) -> std::string {
        if constexpr (std::is_same_v<decltype(value), double>) {
          return "floating point `" + write_float(value) + "`";
        } else {
          return "integer `" + std::to_string(value) + "`";
        }
      },
      number);
}

std::string describe_string(std::string_view utf8) {
  std::string out = "string \"";
  out.reserve(out.size() + utf8.size() + 1);
  text::append_debug_escaped(out, utf8, text::DebugEscapes::invisible);
  out += '"';
  return out;
}

}  // namespace zelvora::json
