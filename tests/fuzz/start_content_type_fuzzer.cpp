// Fuzz target: check_start_content_type on any header value. Crashes and
// sanitizer reports are findings; so is a value whose verdict changes when
// only the letter case of its type and subtype changes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "start_body/start_params.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const bool verdict = zelvora::check_start_content_type(value);

  std::string upper(value);
  for (char& c : upper) {
    if (c == ';') break;  // parameters may hold quoted text; leave them
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (zelvora::check_start_content_type(upper) != verdict) std::abort();
  return 0;
}
