// Reading the service's replies and writing JSON: the start reply's three
// outcomes, and JSON strings that stay valid whatever the bytes.

#include <gtest/gtest.h>

#include "ctl/json_object.hpp"
#include "ctl/start_reply.hpp"
#include "text/json_string.hpp"

namespace zelvora::ctl {
namespace {

const std::string ACCEPTED = "57b2f3b2a13695e75aca43a6013ef732151d7b482617e980f344a23933bc56cf";

std::string refusal(const std::string& computed) {
  return "The SHA256 hash of the program requesting execution is: " + computed +
         ". The helper program only allows execution of applications with the SHA256 hash: " + ACCEPTED + ".";
}

TEST(StartReply, ThreeOutcomes) {
  EXPECT_EQ(read_start_reply("").kind, StartReply::Kind::launched);

  const StartReply with_digest = read_start_reply(refusal(std::string(64, 'a')));
  EXPECT_EQ(with_digest.kind, StartReply::Kind::refused);
  EXPECT_EQ(with_digest.computed, std::string(64, 'a'));
  EXPECT_EQ(with_digest.accepted, ACCEPTED);

  const StartReply unread = read_start_reply(refusal(""));
  EXPECT_EQ(unread.kind, StartReply::Kind::refused);
  EXPECT_EQ(unread.computed, "");

  for (const std::string& text : {std::string("Permission denied (os error 13)"), std::string("nul byte found in provided data"),
                                  refusal("").substr(0, 80), refusal("x") + " "}) {
    EXPECT_EQ(read_start_reply(text).kind, StartReply::Kind::launch_failed) << text;
  }
}

TEST(JsonText, StringsAndObjects) {
  EXPECT_EQ(json::json_string(""), "\"\"");
  EXPECT_EQ(json::json_string("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(json::json_string("\n\r\t\x01\x1f\x7f"), R"("\n\r\t\u0001\u001f)" "\x7f\"");
  EXPECT_EQ(json::json_string("gr\xC3\xBC\xC3\x9F \xF0\x9F\x90\xA2"), "\"gr\xC3\xBC\xC3\x9F \xF0\x9F\x90\xA2\"");
  // Ill-formed UTF-8 (a lone continuation byte, a cut sequence, an overlong
  // form, a surrogate) becomes U+FFFD per byte.
  EXPECT_EQ(json::json_string("a\x80" "b"), "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_EQ(json::json_string("\xC3"), "\"\xEF\xBF\xBD\"");
  EXPECT_EQ(json::json_string("\xC0\xAF"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_EQ(json::json_string("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");

  JsonObject inner;
  inner.add_bool("ok", false).add_null("none");
  JsonObject object;
  object.add_string("name", "x").add_number("code", -4).add_strings("lines", {"a", ""}).add_object("inner", inner)
      .add_objects("list", {inner, JsonObject{}});
  EXPECT_EQ(object.text(), R"({"name":"x","code":-4,"lines":["a",""],"inner":{"ok":false,"none":null},)"
                           R"("list":[{"ok":false,"none":null},{}]})");
}

}  // namespace
}  // namespace zelvora::ctl
