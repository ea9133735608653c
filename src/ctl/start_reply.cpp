// Recognising the service's refusal text.

#include "ctl/start_reply.hpp"

namespace zelvora::ctl {
namespace {

// Sorts the body of a start reply by its exact wording. The two constants must match the service's
// refusal sentence byte for byte; a body that differs is taken for a launch error and its digests
// are not extracted.
constexpr std::string_view REFUSAL_HEAD = "The SHA256 hash of the program requesting execution is: ";
constexpr std::string_view REFUSAL_MIDDLE =
    ". The helper program only allows execution of applications with the SHA256 hash: ";

}  // namespace

StartReply read_start_reply(std::string_view body) {
  StartReply reply;
  if (body.empty()) return reply;
  reply.kind = StartReply::Kind::launch_failed;
  if (body.substr(0, REFUSAL_HEAD.size()) != REFUSAL_HEAD || body.back() != '.') return reply;
  // The extra 1 drops the final full stop. The head ends in a space, so a body ending in a full
  // stop is longer than the head and the length cannot wrap.
  const std::string_view rest = body.substr(REFUSAL_HEAD.size(), body.size() - REFUSAL_HEAD.size() - 1);
  const std::size_t middle = rest.find(REFUSAL_MIDDLE);
  if (middle == std::string_view::npos) return reply;
  reply.kind = StartReply::Kind::refused;
  reply.computed = std::string(rest.substr(0, middle));
  reply.accepted = std::string(rest.substr(middle + REFUSAL_MIDDLE.size()));
  return reply;
}

}  // namespace zelvora::ctl
