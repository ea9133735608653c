#pragma once
// The status and header fields of a reply, made once for both protocols:
// content-type, content-length (of the body, also when a reply to HEAD
// leaves it out), date and, on a 405, allow; names in lower case. HTTP/1.x
// writes them as lines, HTTP/2 as a header list.
// Thread safety: a ReplyFields is used by the thread that made it, before
// that thread formats another date (the date is a view of its cache).

#include <array>
#include <charconv>
#include <cstddef>
#include <span>
#include <string_view>

#include "control/routes.hpp"

namespace zelvora::control {

// The most fields a reply carries.
inline constexpr std::size_t MAX_REPLY_FIELDS = 4;

struct ReplyField {
  std::string_view name;
  std::string_view value;
};

class ReplyFields {
 public:
  // Views into `reply` (its content type) and into this object.
  explicit ReplyFields(const Reply& reply);
  ReplyFields(const ReplyFields&) = delete;
  ReplyFields& operator=(const ReplyFields&) = delete;

  // The status code as three digits.
  std::string_view status() const noexcept { return {status_.data(), status_.size()}; }
  std::span<const ReplyField> fields() const noexcept { return {fields_.data(), count_}; }

 private:
  std::array<char, 3> status_{};
  std::array<char, 20> length_{};  // the body's length in decimal
  std::array<ReplyField, MAX_REPLY_FIELDS> fields_{};
  std::size_t count_ = 0;
};

}  // namespace zelvora::control
