#pragma once
// What the body of a start reply says: launched (empty), refused (the
// service's refusal text, with the digest it computed and the one it
// accepts), or a launch error (any other text).
// Thread safety: pure functions.

#include <string>
#include <string_view>

namespace zelvora::ctl {

struct StartReply {
  enum class Kind { launched, refused, launch_failed };
  Kind kind = Kind::launched;
  // refused: what the service computed (empty when it could not, or would not
  // say) and what it accepts.
  std::string computed;
  std::string accepted;
};

StartReply read_start_reply(std::string_view body);

}  // namespace zelvora::ctl
