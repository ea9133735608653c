#pragma once
// How an "invalid type" error describes the value it found instead: numbers
// (integers as they are, floating point by the shortest round-trip digits)
// and strings (quoted, with control and invisible characters escaped).
// Pure functions; safe to call from any thread.

#include <string>
#include <string_view>

#include "start_body/json_reader.hpp"

namespace zelvora::json {

// The shortest decimal text that reads back as `value`: 1000.0, 1.5, 0.0001,
// 1e20, 1.5e20, 1e-7, -0.0. Digits are written out while the value has at
// most 16 digits before the point and, when below 1, at most 4 zeros after
// it; otherwise in exponent form. `value` is finite.
std::string write_float(double value);

// "integer `5`" or "floating point `1.5`".
std::string describe_number(const Number& number);

// "string " and the text in double quotation marks, with \\ \" \t \r \n \0
// and \u{h} for other control, invisible and combining characters.
// `utf8` must be valid UTF-8.
std::string describe_string(std::string_view utf8);

}  // namespace zelvora::json
