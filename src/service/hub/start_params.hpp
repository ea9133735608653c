#pragma once
// Decoding of the start request body: the Content-Type test and the JSON
// decoder of StartParams, with the exact error texts a client reads.
// Pure functions; safe to call from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "service/hub/hub.hpp"

namespace zelvora {

// A start body is held whole in memory; longer bodies are refused unread.
inline constexpr std::size_t MAX_START_BODY_BYTES = 1024 * 1024;

// True when a start request may carry a JSON body: no Content-Type header
// (nullopt), or a first Content-Type value that names application/json.
bool check_start_content_type(std::optional<std::string_view> first_content_type);

// Decodes a StartParams body, or returns the error text
// ("<message> at line L column C").
std::variant<StartParams, std::string> decode_start_params(std::string_view body);

}  // namespace zelvora
