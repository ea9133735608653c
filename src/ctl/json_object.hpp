#pragma once
// One JSON object, built member by member, for --json output.
// Thread safety: an object belongs to the code that builds it.

#include <string>
#include <string_view>
#include <vector>

namespace zelvora::ctl {

class JsonObject {
 public:
  JsonObject& add_string(std::string_view key, std::string_view value);
  JsonObject& add_bool(std::string_view key, bool value);
  JsonObject& add_number(std::string_view key, long long value);
  JsonObject& add_null(std::string_view key);
  JsonObject& add_strings(std::string_view key, const std::vector<std::string>& values);
  JsonObject& add_object(std::string_view key, const JsonObject& value);
  JsonObject& add_objects(std::string_view key, const std::vector<JsonObject>& values);

  // The object on one line, members in the order added.
  std::string text() const { return "{" + members_ + "}"; }

 private:
  std::string& member(std::string_view key);
  std::string members_;
};

}  // namespace zelvora::ctl
