// The reply's status and header fields.
// Thread safety: see reply_fields.hpp.

#include "control/reply_fields.hpp"

#include "control/http_date.hpp"

namespace zelvora::control {

// Formats the numbers into this object's own arrays first, then fills the fields with views of
// them, of the reply and of the thread's date text.
ReplyFields::ReplyFields(const Reply& reply) {
  std::to_chars(status_.data(), status_.data() + status_.size(), reply.status);
  const auto length_end = std::to_chars(length_.data(), length_.data() + length_.size(), reply.body.size()).ptr;
  fields_[count_++] = {"content-type", reply.content_type};
  // The view stops where the digits end: a 1234-byte body gives four characters.
  fields_[count_++] = {"content-length",
                       std::string_view(length_.data(), static_cast<std::size_t>(length_end - length_.data()))};
  fields_[count_++] = {"date", http_date_now()};
  if (reply.allow) fields_[count_++] = {"allow", *reply.allow};
}

}  // namespace zelvora::control
