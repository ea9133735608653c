// Reading the service's replies and writing JSON: the start reply's three
// outcomes, and JSON objects that stay valid whatever the bytes.

#include <gtest/gtest.h>

#include "ctl/json_object.hpp"
#include "ctl/start_reply.hpp"

namespace zelvora::ctl {
namespace {

// The digest that refusal() puts at the end of its sentence and that the reader must hand back as
// `accepted`.
const std::string ACCEPTED = "57b2f3b2a13695e75aca43a6013ef732151d7b482617e980f344a23933bc56cf";

// Puts `computed` into the sentence unchecked, so a test can build a whole refusal with a full
// digest, an empty one or a malformed one.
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

  // An empty digest still counts as a refusal, because the rest of the sentence is whole;
  // `computed` is then empty.
  const StartReply unread = read_start_reply(refusal(""));
  EXPECT_EQ(unread.kind, StartReply::Kind::refused);
  EXPECT_EQ(unread.computed, "");

  // Near misses must not count as refusals. The part of refusal("") before the digest is 56
  // characters long, so the cut at 80 ends inside "only" of the second sentence; the last text has
  // a one-letter digest and a trailing space.
  for (const std::string& text :
       {std::string("Permission denied (os error 13)"), std::string("nul byte found in provided data"),
        refusal("").substr(0, 80), refusal("x") + " "}) {
    EXPECT_EQ(read_start_reply(text).kind, StartReply::Kind::launch_failed) << text;
  }
}

// The bytes \x80 and \xc3 are not valid UTF-8 here, so each becomes U+FFFD, written ef bf bd. The
// literal is split after \x80 because the following "b" would otherwise be read as part of the hex
// escape.
TEST(JsonObject, MembersInOrderAndAlwaysUtf8) {
  // A Linux path need not be UTF-8: what is printed is JSON all the same.
  EXPECT_EQ(JsonObject{}
                .add_string("path",
                            "/tmp/a\x80"
                            "b")
                .add_strings("lines", {"\xc3", "\"x\"\n"})
                .text(),
            "{\"path\":\"/tmp/a\xef\xbf\xbd"
            "b\",\"lines\":[\"\xef\xbf\xbd\",\"\\\"x\\\"\\n\"]}");

  // `inner` is added twice below, as a member and as a list element, and must print the same both
  // times.
  JsonObject inner;
  inner.add_bool("ok", false).add_null("none");
  JsonObject object;
  object.add_string("name", "x")
      .add_number("code", -4)
      .add_strings("lines", {"a", ""})
      .add_object("inner", inner)
      .add_objects("list", {inner, JsonObject{}});
  EXPECT_EQ(object.text(), R"({"name":"x","code":-4,"lines":["a",""],"inner":{"ok":false,"none":null},)"
                           R"("list":[{"ok":false,"none":null},{}]})");
}

}  // namespace
}  // namespace zelvora::ctl
