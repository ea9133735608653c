// Which header names mark a request from a web page.
// Thread safety: pure.

#include "control/request_head.hpp"

#include <cstddef>

namespace zelvora::control {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool is_web_page_header(std::string_view name) noexcept {
  constexpr std::string_view SEC_FETCH = "sec-fetch-";
  return equals_ignoring_case(name, "origin") ||
         (name.size() >= SEC_FETCH.size() && equals_ignoring_case(name.substr(0, SEC_FETCH.size()), SEC_FETCH));
}

}  // namespace zelvora::control
