#pragma once
// Decoding of the start request body: the Content-Type test and the JSON
// decoder of StartParams, with the exact error texts a client reads.
// Pure functions; safe to call from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zelvora {

// The body of a start request: the program to launch and its one argument.
struct StartParams {
  std::string path;
  std::string arg;

  friend bool operator==(const StartParams&, const StartParams&) = default;
};

// True when a start request may carry a JSON body: no Content-Type header
// (nullopt), or a first Content-Type value that names application/json.
bool check_start_content_type(std::optional<std::string_view> first_content_type);

// Decodes a StartParams body, or returns the error text
// ("<message> at line L column C").
std::variant<StartParams, std::string> decode_start_params(std::string_view body);

}  // namespace zelvora
