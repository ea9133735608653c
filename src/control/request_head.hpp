#pragma once
// What an HTTP connection tells the routes about a request once its head is
// complete.
// Thread safety: plain values and a pure function.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelvora::control {

// The views point into the connection's storage and must outlive the call
// they are passed to.
struct RequestHead {
  std::string_view method;                       // as sent, compared exactly ("GET", "POST")
  std::string_view target;                       // path and query as sent
  std::span<const std::string> authorities;      // every Host (HTTP/1.x), or :authority and host (HTTP/2)
  std::optional<std::string_view> content_type;  // the first Content-Type value, if present
  bool from_web_page = false;                    // an Origin or any Sec-Fetch-* header is present
};

// Whether a header with this name marks a request sent by a web page:
// Origin or Sec-Fetch-*, in any letter case.
bool is_web_page_header(std::string_view name) noexcept;

}  // namespace zelvora::control
