// check_start_content_type: which first Content-Type values let a start
// body be read as JSON.

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "start_body/start_params.hpp"

namespace zelvora {
namespace {

// A missing header is std::nullopt, which passes; a header that is present but empty is a
// different input and is rejected in the failing list below.
TEST(StartContentType, NoHeaderPasses) { EXPECT_TRUE(check_start_content_type(std::nullopt)); }

// Type and subtype match in any letter case, and one "+" suffix may follow "json", even an empty
// one. A semicolon with nothing after it is accepted, and so is a last parameter with an empty
// value: "a=" passes at the end, while "a=;b=c" is among the failures.
TEST(StartContentType, JsonWithAnyParametersPasses) {
  for (const std::string_view value : {
           "application/json",
           "application/json; charset=utf-8",
           "Application/JSON",
           "APPLICATION/Json;CHARSET=UTF-8",
           "application/json+x",
           "application/json+",
           "application/json+x;a=b",
           "application/json;",
           "application/json; ",
           "application/json;a=b;c=d",
           "application/json;   a=b",
           "application/json; a=\"x y;z\"",
           "application/json; a=\"x\" ; b=c",
           "application/json;a=\"\"x\"",
           "application/json; a=",
       }) {
    EXPECT_TRUE(check_start_content_type(value)) << value;
  }
}

// Blanks matter by position: one straight after "json" fails, even before a semicolon, though the
// list above allows one between a closing quote and the next semicolon. Bytes outside ASCII fail
// even inside a quoted value.
TEST(StartContentType, OtherTypesAndMalformedValuesFail) {
  for (const std::string_view value : {
           "text/plain",
           "application/vnd.x+json",
           "application/+json",
           "application/json+x+y",
           "application/jsonx",
           "*/*",
           "",
           "application",
           "application/",
           "/json",
           "application /json",
           "application/json ",
           "application/json\t",
           "application/json ; charset=utf-8",
           "application/json;;",
           "application/json; charset",
           "application/json;=x",
           "application/json;a =b",
           "application/json;a=b c",
           "application/json;a=;b=c",
           "application/json;a=\"x",
           "application/json;a=\"\"",
           "application/json;a=\"x\"y",
           "application/json;a=\"x\\\"y\"",
           "application/json;a=x\"y\"",
           "application/json\x7F",
           "application/json;a=\"\xC3\xA9\"",
           "application/js\xC3\xB6n",
           "application/json\n",
       }) {
    EXPECT_FALSE(check_start_content_type(value)) << value;
  }
}

}  // namespace
}  // namespace zelvora
