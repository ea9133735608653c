#pragma once
// What the development runner prints once the service is ready: where it
// listens and three curl commands to try it with.
//
// Thread safety: pure functions.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "text/json_string.hpp"

namespace zelvora {

// The argument the example start request gives the demo child.
inline constexpr std::string_view DEMO_ARGUMENT = "hello from curl";

// How the example start request spells control characters in the path.
inline constexpr text::JsonControls BANNER_JSON_CONTROLS = text::JsonControls::unicode_escapes;

// `text` as one POSIX shell word (single-quoted where needed).
std::string shell_quote(std::string_view text);

// The three example commands, one per line: ping; start of `demo_child` (an
// absolute path) with DEMO_ARGUMENT; logs.
std::string curl_examples(std::string_view demo_child);

// The whole message printed when the service has reported READY=1.
std::string ready_banner(pid_t service_pid, std::string_view demo_child);

}  // namespace zelvora
