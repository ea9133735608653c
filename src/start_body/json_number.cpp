// JsonReader: numbers. read_number reads a number in full for an "invalid
// type" description; skip_number checks the grammar of a skipped one.
// Thread safety: see json_reader.hpp.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include "start_body/json_reader.hpp"

namespace zelvora::json {

namespace {

// Takes ASCII digits only and ignores the locale, unlike std::isdigit, which is also undefined for
// negative char values.
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// For a number the double conversion could not hold: true when it is too
// large (at least 1), false when it is too small and reads as zero.
// `integer` and `fraction` are the digits around the decimal point.
bool is_too_large(std::string_view integer, std::string_view fraction, std::int64_t exponent) noexcept {
  // Only the power of ten matters, so the digits are never evaluated. "123" with exponent 400
  // gives magnitude 3, and 3 + 400 > 0 means too large. "0" and "001" with exponent -400 give
  // magnitude -2, and -402 means too small.
  const std::size_t first_nonzero = integer.find_first_not_of('0');
  std::int64_t magnitude = 0;  // the value lies in [10^(magnitude-1), 10^magnitude)
  if (first_nonzero != std::string_view::npos) {
    magnitude = static_cast<std::int64_t>(integer.size() - first_nonzero);
  } else {
    const std::size_t in_fraction = fraction.find_first_not_of('0');
    if (in_fraction == std::string_view::npos) return false;
    magnitude = -static_cast<std::int64_t>(in_fraction);
  }
  // The 64-bit sum cannot overflow, because the exponent passed in has at most 32 bits of
  // magnitude.
  return magnitude + exponent > 0;
}

}  // namespace

// The cursor must be on "-" or a digit, since the first byte is read without a bounds check. The
// text is checked against the grammar first and converted afterwards, from the slices noted on the
// way. `out` is set only on success.
bool JsonReader::read_number(Number& out) {
  const std::size_t start = pos_;
  const bool negative = input_[pos_] == '-';
  if (negative) ++pos_;

  const std::size_t integer_start = pos_;
  if (!scan_integer_part(INVALID_NUMBER)) return false;
  const std::string_view integer = input_.substr(integer_start, pos_ - integer_start);

  std::string_view fraction;
  if (pos_ < input_.size() && input_[pos_] == '.') {
    ++pos_;
    if (pos_ == input_.size() || !is_digit(input_[pos_])) return fail_at_next(INVALID_NUMBER);
    const std::size_t fraction_start = pos_;
    while (pos_ < input_.size() && is_digit(input_[pos_])) ++pos_;
    fraction = input_.substr(fraction_start, pos_ - fraction_start);
  }
  // Kept for the exponent loop: "0e99999999999" is zero, however large its exponent, while
  // "1e99999999999" must fail.
  const bool zero_digits = integer.find_first_not_of('0') == std::string_view::npos &&
                           fraction.find_first_not_of('0') == std::string_view::npos;

  bool has_exponent = false;
  std::int64_t exponent = 0;
  bool exponent_beyond_32_bits = false;
  if (pos_ < input_.size() && (input_[pos_] == 'e' || input_[pos_] == 'E')) {
    has_exponent = true;
    ++pos_;
    bool exponent_negative = false;
    if (pos_ < input_.size() && (input_[pos_] == '+' || input_[pos_] == '-')) {
      exponent_negative = input_[pos_] == '-';
      ++pos_;
    }
    if (pos_ == input_.size()) return fail(INVALID_NUMBER, pos_);
    const char lead = input_[pos_++];
    // The offending byte is already consumed, so the error position is just after it. At the end
    // of the input nothing is consumed and the position is the input length.
    if (!is_digit(lead)) return fail(INVALID_NUMBER, pos_);
    std::int32_t magnitude = lead - '0';
    constexpr std::int32_t LIMIT = std::numeric_limits<std::int32_t>::max();
    while (pos_ < input_.size() && is_digit(input_[pos_])) {
      const int digit = input_[pos_] - '0';
      ++pos_;
      // Tests for overflow before multiplying, because signed overflow is undefined. With
      // magnitude 214748364, a digit 7 still fits (2147483647), but for 8 the bound drops to
      // 214748363 and the exponent counts as too big.
      if (magnitude > (LIMIT - digit) / 10) {
        // An exponent past 32 bits makes any non-zero value infinite (a
        // failure reported where it became certain) or zero.
        if (!exponent_negative && !zero_digits) return fail(NUMBER_OUT_OF_RANGE, pos_);
        while (pos_ < input_.size() && is_digit(input_[pos_])) ++pos_;
        // `exponent` is then built from a cut-off magnitude and must not be used. The early return
        // for this flag, before the conversion, sees to that.
        exponent_beyond_32_bits = true;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    exponent = exponent_negative ? -std::int64_t{magnitude} : std::int64_t{magnitude};
  }

  // Plain integers are converted exactly, without passing through double, which would round values
  // above 2^53. Only the digits are converted here, so the sign is applied by hand.
  if (fraction.empty() && !has_exponent) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(integer.data(), integer.data() + integer.size(), value);
    if (ec == std::errc() && end == integer.data() + integer.size()) {
      constexpr std::uint64_t MIN_MAGNITUDE = std::uint64_t{1} << 63U;  // of std::int64_t
      if (!negative) {
        out = value;
        return true;
      }
      if (value != 0 && value <= MIN_MAGNITUDE) {
        // Subtracting one before negating keeps -2^63 in range: its magnitude 2^63 does not fit
        // std::int64_t, but 2^63 - 1 does, and the final - 1 restores the value.
        out = -static_cast<std::int64_t>(value - 1) - 1;
        return true;
      }
    }
    // "-0" and integers beyond 64 bits are floating point.
  }

  const double zero = negative ? -0.0 : 0.0;
  if (exponent_beyond_32_bits) {
    out = zero;
    return true;
  }
  // The slice includes the sign. std::from_chars accepts a leading "-" and ignores the locale, so
  // the decimal separator is the point everywhere.
  const std::string_view text = input_.substr(start, pos_ - start);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // std::from_chars gives the same error for overflow and underflow and leaves `value` untouched,
  // so the digits decide which it was: "1e400" fails, "1e-400" becomes zero with its sign kept.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && std::isinf(value))) {
    if (is_too_large(integer, fraction, exponent)) return fail(NUMBER_OUT_OF_RANGE, pos_);
    out = zero;
    return true;
  }
  if (ec != std::errc() || end != text.data() + text.size()) return fail(INVALID_NUMBER, pos_);
  out = value;
  return true;
}

// Shared by read_number and skip_number, with any "-" already consumed. A zero followed by another
// digit is refused, so "01" fails at position 2, while "0", "0.5" and "0e1" pass this step.
bool JsonReader::scan_integer_part(std::string_view at_end) {
  if (pos_ == input_.size()) return fail(at_end, pos_);
  const char first = input_[pos_++];
  if (first == '0') {
    if (pos_ < input_.size() && is_digit(input_[pos_])) return fail_at_next(INVALID_NUMBER);
  } else if (is_digit(first)) {
    while (pos_ < input_.size() && is_digit(input_[pos_])) ++pos_;
  } else {
    return fail(INVALID_NUMBER, pos_);
  }
  return true;
}

// Follows the same grammar and error positions as read_number but never converts, so a skipped
// "1e999" is accepted where read_number would report it as out of range.
bool JsonReader::skip_number() {
  if (input_[pos_] == '-') ++pos_;
  if (!scan_integer_part(INVALID_NUMBER)) return false;
  if (pos_ < input_.size() && input_[pos_] == '.') {
    ++pos_;
    if (pos_ == input_.size() || !is_digit(input_[pos_])) return fail_at_next(INVALID_NUMBER);
    while (pos_ < input_.size() && is_digit(input_[pos_])) ++pos_;
  }
  if (pos_ < input_.size() && (input_[pos_] == 'e' || input_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < input_.size() && (input_[pos_] == '+' || input_[pos_] == '-')) ++pos_;
    if (pos_ == input_.size()) return fail(INVALID_NUMBER, pos_);
    if (!is_digit(input_[pos_++])) return fail(INVALID_NUMBER, pos_);
    while (pos_ < input_.size() && is_digit(input_[pos_])) ++pos_;
  }
  return true;
}

}  // namespace zelvora::json
