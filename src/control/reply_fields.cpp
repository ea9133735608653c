// The reply's status and header fields.
// Thread safety: see reply_fields.hpp.

#include "control/reply_fields.hpp"

#include "control/http_date.hpp"

namespace zelvora::control {

ReplyFields::ReplyFields(const Reply& reply) {
  std::to_chars(status_.data(), status_.data() + status_.size(), reply.status);
  const auto length_end = std::to_chars(length_.data(), length_.data() + length_.size(), reply.body.size()).ptr;
  fields_ = {{
      {"content-type", reply.content_type},
      {"content-length", std::string_view(length_.data(), static_cast<std::size_t>(length_end - length_.data()))},
      {"date", http_date_now()},
  }};
}

}  // namespace zelvora::control
