// JSON objects as text, with the strings written by the shared JSON writer.
// A path on Linux need not be UTF-8; its ill-formed bytes become U+FFFD, so
// that what is printed is always JSON.

#include "ctl/json_object.hpp"

#include "text/json_string.hpp"
#include "text/utf8.hpp"

namespace zelvora::ctl {

std::string& JsonObject::member(std::string_view key) {
  if (!members_.empty()) members_ += ',';
  text::append_json_string(members_, replace_ill_formed_utf8(key));
  members_ += ':';
  return members_;
}

JsonObject& JsonObject::add_string(std::string_view key, std::string_view value) {
  text::append_json_string(member(key), replace_ill_formed_utf8(value));
  return *this;
}

JsonObject& JsonObject::add_bool(std::string_view key, bool value) {
  member(key) += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::add_number(std::string_view key, long long value) {
  member(key) += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::add_null(std::string_view key) {
  member(key) += "null";
  return *this;
}

JsonObject& JsonObject::add_strings(std::string_view key, const std::vector<std::string>& values) {
  std::string& out = member(key);
  out += '[';
  for (std::size_t index = 0; index < values.size(); ++index) {
    if (index > 0) out += ',';
    text::append_json_string(out, replace_ill_formed_utf8(values[index]));
  }
  out += ']';
  return *this;
}

JsonObject& JsonObject::add_object(std::string_view key, const JsonObject& value) {
  member(key) += value.text();
  return *this;
}

JsonObject& JsonObject::add_objects(std::string_view key, const std::vector<JsonObject>& values) {
  std::string& out = member(key);
  out += '[';
  for (std::size_t index = 0; index < values.size(); ++index) {
    if (index > 0) out += ',';
    out += values[index].text();
  }
  out += ']';
  return *this;
}

}  // namespace zelvora::ctl
