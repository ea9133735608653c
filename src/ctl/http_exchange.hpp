#pragma once
// One HTTP/1.1 request to the service and its reply, over a connection of its
// own, within a time limit.
// Thread safety: each call is independent; callable from any thread.

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "ctl/service_address.hpp"

namespace zelvora::ctl {

struct HttpReply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

struct ExchangeFailure {
  enum class Kind {
    unreachable,  // no connection: the name did not resolve, nothing listens, or the time ran out first
    no_reply,     // connected, but no complete HTTP reply came (closed, reset, not HTTP, or the time ran out)
  };
  Kind kind = Kind::unreachable;
  std::string message;  // what went wrong, for a person
};

// Sends `method` `target` (with `json_body` as an application/json body when
// not empty) and reads the whole reply. `timeout` bounds the whole exchange;
// zero means no limit.
std::variant<HttpReply, ExchangeFailure> exchange(const ServiceAddress& address, std::string_view method,
                                                  std::string_view target, std::string_view json_body,
                                                  std::chrono::milliseconds timeout);

}  // namespace zelvora::ctl
