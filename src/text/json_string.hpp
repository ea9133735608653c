#pragma once
// The JSON string writer: text as a JSON string literal.
// Pure functions; safe to call from any thread.

#include <string>
#include <string_view>

namespace zelvora::text {

// How the writer spells the control characters U+0000..U+001F.
enum class JsonControls {
  short_forms,      // \b \f \n \r \t where JSON has them, \u00xx for the rest
  unicode_escapes,  // \u00xx for every one
};

// Appends `text` in double quotation marks with " and \ escaped and control
// characters spelled as `controls` says. Every other byte is copied as it
// is, so UTF-8 stays UTF-8 (and bytes that are not UTF-8 stay as they are).
void append_json_string(std::string& out, std::string_view text, JsonControls controls = JsonControls::short_forms);

// The same, as a string of its own.
std::string json_string(std::string_view text, JsonControls controls = JsonControls::short_forms);

}  // namespace zelvora::text
