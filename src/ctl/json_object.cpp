// JSON objects as text, with the strings written by the shared JSON writer.

#include "ctl/json_object.hpp"

#include "text/json_string.hpp"

namespace zelvora::ctl {

std::string& JsonObject::member(std::string_view key) {
  if (!members_.empty()) members_ += ',';
  json::append_json_string(members_, key);
  members_ += ':';
  return members_;
}

JsonObject& JsonObject::add_string(std::string_view key, std::string_view value) {
  json::append_json_string(member(key), value);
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
    json::append_json_string(out, values[index]);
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
