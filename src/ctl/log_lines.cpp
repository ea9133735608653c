// Splitting a logs reply into lines, and the overlap of two replies.

#include "ctl/log_lines.hpp"

#include <algorithm>

namespace zelvora::ctl {

std::optional<std::vector<std::string>> split_log_body(std::string_view body) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t end = body.find('\n', at);
    if (end == std::string_view::npos) return std::nullopt;
    lines.emplace_back(body.substr(at, end - at));
    at = end + 1;
    if (at == body.size()) break;
    if (body[at] != '\n') return std::nullopt;
    ++at;
    // A separator must be followed by another entry.
    if (at == body.size()) return std::nullopt;
  }
  return lines;
}

std::size_t new_lines_start(const std::vector<std::string>& previous, const std::vector<std::string>& current,
                            std::size_t capacity) {
  if (previous.size() < capacity) {
    if (current.size() >= previous.size() && std::equal(previous.begin(), previous.end(), current.begin())) {
      return previous.size();
    }
    // Not full now either: nothing was dropped, so the log started over.
    if (current.size() < capacity) return 0;
  }
  for (std::size_t overlap = std::min(previous.size(), current.size()); overlap > 0; --overlap) {
    if (std::equal(previous.end() - static_cast<std::ptrdiff_t>(overlap), previous.end(), current.begin())) {
      return overlap;
    }
  }
  return 0;
}

}  // namespace zelvora::ctl
