// decode_start_params: decoded fields and exact error texts, one table per
// area (forms, strings, numbers, skipped values), plus nesting depth.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "start_body/start_params.hpp"

namespace zelvora {
namespace {

// Feeds start bodies to decode_start_params and compares the result, flattened to one string, with
// an exact text. Tables of Case rows go through expect_all, which calls outcome for each body, so
// a row pins either both decoded fields or the message with its position. Lines count from 1, and
// a column is the number of bytes read on that line, so an empty body fails at column 0. The depth
// test calls outcome directly, because it builds its bodies by repetition. The tests share no
// state and can run in any order.
struct Case {
  std::string body;
  std::string expected;  // "OK <path>|<arg>" or the error text
};

// The result holds either the parameters or an error text. The "OK " prefix keeps the two apart in
// one string, and the bar shows where path ends and arg begins, so swapped fields would fail the
// comparison.
std::string outcome(std::string_view body) {
  const auto result = decode_start_params(body);
  if (const auto* params = std::get_if<StartParams>(&result)) return "OK " + params->path + "|" + params->arg;
  return std::get<std::string>(result);
}

void expect_all(const std::vector<Case>& cases) {
  // EXPECT lets the remaining rows run after a mismatch, and the printed body identifies the row,
  // since the rows have no names.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.body), c.expected) << "body: " << c.body;
}

// A body may be an object with named fields in either order, or an array holding path first and
// arg second. With both fields absent, the error names path.
TEST(DecodeStartParams, DocumentedExamples) {
  // Errors found at a token point to its last byte. In the duplicate path row the first member and
  // its comma take 12 bytes and the second key takes bytes 13 to 18, so the column is 18. A
  // missing field shows once the object closes, so "{}" reports column 2, the closing brace.
  expect_all({
      {R"({"path":"a","arg":""})", "OK a|"},
      {R"({"path":"C:\\Program Files\\x.exe","arg":"-v"})", R"(OK C:\Program Files\x.exe|-v)"},
      {R"({"arg":"x","path":"y","other":[1,{"z":null}]})", "OK y|x"},
      {R"(["y","x"])", "OK y|x"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `path` at line 1 column 2"},
      {"{\n}", "missing field `path` at line 2 column 1"},
      {R"({"path":"a"})", "missing field `arg` at line 1 column 12"},
      {R"({"path":"a","path":"b"})", "duplicate field `path` at line 1 column 18"},
      {R"({"path":"a","arg":5})", "invalid type: integer `5`, expected a string at line 1 column 19"},
      {R"({"path":null,"arg":"x"})", "invalid type: null, expected a string at line 1 column 12"},
      {R"(["a"])", "invalid length 1, expected struct StartParams with 2 elements at line 1 column 5"},
      {R"(["a","b","c"])", "trailing characters at line 1 column 10"},
      {R"({"path":"a","arg":"b",})", "trailing comma at line 1 column 23"},
      {"5", "invalid type: integer `5`, expected struct StartParams at line 1 column 1"},
      {R"({"path":"a","arg":"b"} x)", "trailing characters at line 1 column 24"},
  });
}

TEST(DecodeStartParams, ObjectForm) {
  // A wrong scalar is read to its end before it is refused, so null after the 8 bytes of the key
  // and colon gives column 12. A list or map is refused before its bracket is consumed, which
  // gives column 8. For a duplicate key the position depends on the next byte that is not white
  // space: with a colon or the end of input it stays at the key's closing quote, column 18, and
  // with another byte it moves there, as in column 19 for the brace.
  expect_all({
      {" \t\r\n{ \"arg\" : \"b\" ,\n \"path\" : \"a\" } \n", "OK a|b"},
      {R"({"p\u0061th":"a","arg":"b"})", "OK a|b"},
      {R"({"Path":"a","arg":"b"})", "missing field `path` at line 1 column 22"},
      {R"({"arg":"x"})", "missing field `path` at line 1 column 11"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"path")", "EOF while parsing an object at line 1 column 7"},
      {R"({"path":)", "EOF while parsing a value at line 1 column 8"},
      {R"({"path":"a")", "EOF while parsing an object at line 1 column 11"},
      {R"({"path":"a",)", "EOF while parsing a value at line 1 column 12"},
      {R"({"path" "a"})", "expected `:` at line 1 column 9"},
      {R"({"path":"a" "arg":"b"})", "expected `,` or `}` at line 1 column 13"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{5:1}", "key must be a string at line 1 column 2"},
      {R"({"path":"a",5})", "key must be a string at line 1 column 13"},
      {R"({"path":"a",})", "trailing comma at line 1 column 13"},
      {R"({"path":"a","arg":"b"}})", "trailing characters at line 1 column 23"},
      {R"({"path":"a","arg":"b"])", "expected `,` or `}` at line 1 column 22"},
      // Duplicates are refused before the ":" and the value are read.
      {R"({"arg":"a","arg":"b"})", "duplicate field `arg` at line 1 column 16"},
      {R"({"path":"a","arg":"b","path":"c"})", "duplicate field `path` at line 1 column 28"},
      {R"({"path":"a","path":})", "duplicate field `path` at line 1 column 18"},
      {R"({"path":"a","path"})", "duplicate field `path` at line 1 column 19"},
      {"{\"path\":\"a\",\"path\" \n }", "duplicate field `path` at line 2 column 2"},
      {R"({"path":"a","path" :"b"})", "duplicate field `path` at line 1 column 18"},
      {"{\"path\":\"a\",\"path\"\n:\"b\"}", "duplicate field `path` at line 1 column 18"},
      {R"({"path":"a","path")", "duplicate field `path` at line 1 column 18"},
      // Both field values are strings; anything else is a type error.
      {R"({"path":["a"],"arg":"b"})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"path":{},"arg":"b"})", "invalid type: map, expected a string at line 1 column 8"},
      {R"({"path":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {R"({"path":false})", "invalid type: boolean `false`, expected a string at line 1 column 13"},
      {R"({"path":nul})", "expected ident at line 1 column 12"},
      {R"({"path":x})", "expected value at line 1 column 9"},
      {R"({"path":})", "expected value at line 1 column 9"},
      {"{\n\"path\":\n\"a\",\n\"arg\":5}", "invalid type: integer `5`, expected a string at line 4 column 7"},
  });
}

// The array form needs exactly two strings. Too few are reported as a length at the closing
// bracket, while a third element counts as trailing characters.
TEST(DecodeStartParams, ArrayForm) {
  // After the second element a comma is looked past. If a bracket follows, the error is a trailing
  // comma at that bracket, column 10, or 11 with a space before it. If the input ends instead, the
  // error is trailing characters at the comma, column 9. A missing comma between the elements
  // points to the opening quote of the second one, column 6.
  expect_all({
      {" [ \"a\" ,\n\"b\" ] ", "OK a|b"},
      {"[]", "invalid length 0, expected struct StartParams with 2 elements at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"(["a")", "EOF while parsing a list at line 1 column 4"},
      {R"(["a",)", "EOF while parsing a value at line 1 column 5"},
      {R"(["a",])", "trailing comma at line 1 column 6"},
      {R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
      {R"(["a","b")", "EOF while parsing a list at line 1 column 8"},
      {R"(["a","b",])", "trailing comma at line 1 column 10"},
      {R"(["a","b", ])", "trailing comma at line 1 column 11"},
      {R"(["a","b",)", "trailing characters at line 1 column 9"},
      {R"(["a","b" x])", "trailing characters at line 1 column 10"},
      {R"(["a","b"]])", "trailing characters at line 1 column 10"},
      {R"(["a",5])", "invalid type: integer `5`, expected a string at line 1 column 6"},
      {R"([,"a"])", "expected value at line 1 column 2"},
      {R"([["a"],"b"])", "invalid type: sequence, expected a string at line 1 column 1"},
      {R"(["a",{}])", "invalid type: map, expected a string at line 1 column 5"},
  });
}

// The first fault met decides the message. In "5 x" the wrong type is reported and the trailing x
// is not reached; in the body with an empty object and a later x, the missing field comes first.
TEST(DecodeStartParams, WholeBodyOfAnotherKind) {
  // A literal cut off by the end of input is an EOF error, but one with a wrong letter is
  // "expected ident" at that letter: "nul" against "nulx". A number cut off is an invalid number,
  // not an EOF error. A byte order mark is not skipped as white space, so it fails at column 1.
  expect_all({
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"]", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"null", "invalid type: null, expected struct StartParams at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct StartParams at line 1 column 4"},
      {" false ", "invalid type: boolean `false`, expected struct StartParams at line 1 column 6"},
      {R"("a")", R"(invalid type: string "a", expected struct StartParams at line 1 column 3)"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"fals!", "expected ident at line 1 column 5"},
      {"\n\n  5", "invalid type: integer `5`, expected struct StartParams at line 3 column 3"},
      {"5 x", "invalid type: integer `5`, expected struct StartParams at line 1 column 1"},
      {"{}\n\nx", "missing field `path` at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"1.", "invalid number at line 1 column 2"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e+", "invalid number at line 1 column 3"},
  });
}

// Strings that are kept, both field values and top-level keys, must decode to valid UTF-8. The raw
// byte rows cover a stray byte, an overlong form, an encoded surrogate, a value above U+10FFFF and
// a sequence cut short.
TEST(DecodeStartParams, Strings) {
  expect_all({
      {R"({"path":"a\u00e9\uD83D\uDE00","arg":"\"\\\/\b\f\n\r\t"})", "OK a\xC3\xA9\xF0\x9F\x98\x80|\"\\/\b\f\n\r\t"},
      {R"({"path":"\u0000","arg":""})", std::string("OK \0|", 5)},
      {"{\"path\":\"\xE2\x82\xAC\",\"arg\":\"\"}", "OK \xE2\x82\xAC|"},
      {R"({"path":"\x"})", "invalid escape at line 1 column 11"},
      {R"({"path":"\u12G4"})", "invalid escape at line 1 column 15"},
      {R"({"path":"\u12"})", "invalid escape at line 1 column 15"},
      {R"({"path":"\u12)", "EOF while parsing a string at line 1 column 13"},
      {R"({"path":"\)", "EOF while parsing a string at line 1 column 10"},
      {R"({"path":"ab)", "EOF while parsing a string at line 1 column 11"},
      // Surrogate escapes: a leading one must be followed at once by \u
      // and a trailing one.
      {R"({"path":"\ud800"})", "unexpected end of hex escape at line 1 column 16"},
      {R"({"path":"\ud800\n"})", "unexpected end of hex escape at line 1 column 17"},
      {R"({"path":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
      {R"({"path":"\ud800\ud800"})", "lone leading surrogate in hex escape at line 1 column 21"},
      {R"({"path":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"path":"\ud800)", "EOF while parsing a string at line 1 column 15"},
      {R"({"path":"\ud800\)", "EOF while parsing a string at line 1 column 16"},
      {R"({"\udc00":1})", "lone leading surrogate in hex escape at line 1 column 8"},
      // Raw bytes: controls refused at once, UTF-8 checked at the closing quote.
      {"{\"path\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"path\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"path\":\"\xFF\",\"arg\":\"\"}", "invalid unicode code point at line 1 column 11"},
      {"{\"path\":\"\xC0\xAF\"}", "invalid unicode code point at line 1 column 12"},
      {"{\"path\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 13"},
      {"{\"path\":\"\xF4\x90\x80\x80\"}", "invalid unicode code point at line 1 column 14"},
      {"{\"path\":\"\xE2\x82\"}", "invalid unicode code point at line 1 column 12"},
      {"{\"\xFF\":1}", "invalid unicode code point at line 1 column 4"},
      // Columns count bytes: the two-byte letter moves the error by two.
      {"{\"path\":\"\xC3\xA9\",x}", "key must be a string at line 1 column 14"},
      // A description quotes the decoded string with its escapes.
      {R"("a\u0301\u0000\t\u007f\u00e9\"\\x\ud83d\ude00\r\n\u2028")",
       "invalid type: string \"a\\u{301}\\0\\t\\u{7f}\xC3\xA9\\\"\\\\x\xF0\x9F\x98\x80\\r\\n\\u{2028}\", "
       "expected struct StartParams at line 1 column 56"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
  });
}

TEST(DecodeStartParams, NumbersDescribedInTypeErrors) {
  // The text before the number is 8 bytes long, so a number read to its end is reported at column
  // 8 plus its length: 20 digits give column 28.
  const auto field = [](const std::string& number) { return R"({"path":)" + number + "}"; };
  const auto found = [](const std::string& description, std::size_t column) {
    return "invalid type: " + description + ", expected a string at line 1 column " + std::to_string(column);
  };
  // Integers stay exact up to the unsigned 64-bit maximum and down to the signed 64-bit minimum;
  // one step beyond, they become floating point. "-0" is floating point too, which keeps its sign.
  // Plain decimals are printed from 0.00001 up to below 1e16, and exponents outside that range.
  // Too small a number becomes zero, but too large a one is refused. In the row with eleven
  // exponent digits, nine nines still fit 32 bits and the tenth does not, so reading stops at
  // column 20; with a zero mantissa the same exponent is harmless and is read to its end.
  expect_all({
      {field("0"), found("integer `0`", 9)},
      {field("18446744073709551615"), found("integer `18446744073709551615`", 28)},
      {field("18446744073709551616"), found("floating point `1.8446744073709552e19`", 28)},
      {field("-1"), found("integer `-1`", 10)},
      {field("-9223372036854775808"), found("integer `-9223372036854775808`", 28)},
      {field("-9223372036854775809"), found("floating point `-9.223372036854776e18`", 28)},
      {field("-0"), found("floating point `-0.0`", 10)},
      {field("-0.0"), found("floating point `-0.0`", 12)},
      {field("1000.0"), found("floating point `1000.0`", 14)},
      {field("1.5"), found("floating point `1.5`", 11)},
      {field("0.0001"), found("floating point `0.0001`", 14)},
      {field("0.00001"), found("floating point `0.00001`", 15)},
      {field("0.000001"), found("floating point `1e-6`", 16)},
      {field("1e20"), found("floating point `1e20`", 12)},
      {field("1.5e20"), found("floating point `1.5e20`", 14)},
      {field("1e-7"), found("floating point `1e-7`", 12)},
      {field("1E2"), found("floating point `100.0`", 11)},
      {field("1e15"), found("floating point `1000000000000000.0`", 12)},
      {field("1e16"), found("floating point `1e16`", 12)},
      {field("123.456e-2"), found("floating point `1.23456`", 18)},
      {field("0.1"), found("floating point `0.1`", 11)},
      {field("5e-324"), found("floating point `5e-324`", 14)},
      {field("1.7976931348623157e308"), found("floating point `1.7976931348623157e308`", 30)},
      {field("1e-400"), found("floating point `0.0`", 14)},
      {field("-1e-400"), found("floating point `-0.0`", 15)},
      {field("0e99999999999"), found("floating point `0.0`", 21)},
      {field("1e400"), "number out of range at line 1 column 13"},
      {field("1.7976931348623159e308"), "number out of range at line 1 column 30"},
      {field("1" + std::string(400, '0')), "number out of range at line 1 column 409"},
      // An exponent past 32 bits is out of range as soon as that is certain.
      {field("1e99999999999"), "number out of range at line 1 column 20"},
      {field("01"), "invalid number at line 1 column 10"},
      {field("1.}"), "invalid number at line 1 column 11"},
      {field("1e+}"), "invalid number at line 1 column 12"},
      {field("-a"), "invalid number at line 1 column 10"},
      // Cut off by the end of the input while being read.
      {R"({"path":-)", "invalid number at line 1 column 9"},
      {R"({"path":1.)", "invalid number at line 1 column 10"},
      {R"({"path":1e)", "invalid number at line 1 column 10"},
      {R"({"path":-1.5e)", "invalid number at line 1 column 13"},
  });
}

// The value of an unknown key is walked but not decoded. Unpaired surrogates, invalid UTF-8 and
// 1e400 therefore pass here, though they are refused in a field, while bad escapes, control
// characters and malformed numbers still fail.
TEST(DecodeStartParams, SkippedValuesAreCheckedForSyntaxOnly) {
  expect_all({
      {R"({"x":{"y":[true,false,null,-1.5e+3,0,"s\"\u12ab"]},"path":"p","arg":"q"})", "OK p|q"},
      {R"({"x":"\udc00 \ud800","path":"p","arg":"q"})", "OK p|q"},
      {"{\"x\":\"\xFF\",\"path\":\"p\",\"arg\":\"q\"}", "OK p|q"},
      {R"({"x":{"\ud800":[]},"path":"p","arg":"q"})", "OK p|q"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":[1}])", "expected `,` or `]` at line 1 column 8"},
      {R"({"x":{"a":1 "b":2}})", "expected `,` or `}` at line 1 column 13"},
      {R"({"x":[1,]})", "expected value at line 1 column 9"},
      {R"({"x":[}])", "expected value at line 1 column 7"},
      {R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
      {R"({"x":{1:2}})", "key must be a string at line 1 column 7"},
      {R"({"x":{]})", "key must be a string at line 1 column 7"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
      {R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
      {R"({"x":[1,)", "EOF while parsing a value at line 1 column 8"},
      {R"({"x":{)", "EOF while parsing an object at line 1 column 6"},
      {R"({"x":{"a")", "EOF while parsing an object at line 1 column 9"},
      {R"({"x":{"a":)", "EOF while parsing a value at line 1 column 10"},
      {R"({"x":{"a":1)", "EOF while parsing an object at line 1 column 11"},
      {R"({"x":{"a":1,)", "EOF while parsing an object at line 1 column 12"},
      {R"({"x":tru})", "expected ident at line 1 column 9"},
      {R"({"x":nul)", "EOF while parsing a value at line 1 column 8"},
      {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {R"({"x":"\u00g0"})", "invalid escape at line 1 column 12"},
      {R"({"x":"ab)", "EOF while parsing a string at line 1 column 8"},
      {"{\"x\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":1.})", "invalid number at line 1 column 8"},
      {R"({"x":1.)", "invalid number at line 1 column 7"},
      {R"({"x":-)", "invalid number at line 1 column 6"},
      {R"({"x":1e)", "invalid number at line 1 column 7"},
      {R"({"x":1e+x})", "invalid number at line 1 column 9"},
      {R"({"x":.5})", "expected value at line 1 column 6"},
      {R"({"x":+1})", "expected value at line 1 column 6"},
      {R"({"x":1x})", "expected `,` or `}` at line 1 column 7"},
      {R"({"x":1e400,"path":"p","arg":"q"})", "OK p|q"},
  });
}

// A parser that called itself for each level could exhaust the stack on these bodies, and a short
// request could then end the process.
TEST(DecodeStartParams, NestingDepthCostsNoRecursion) {
  constexpr std::size_t DEPTH = 1'000'000;
  const std::string opens(DEPTH, '[');
  const std::string closes(DEPTH, ']');
  // The first bracket opens the array form and the second stands where path should be, so this is
  // refused at column 1 without going deeper.
  EXPECT_EQ(outcome(opens), "invalid type: sequence, expected a string at line 1 column 1");
  // As a skipped value the brackets are really entered: 5 bytes before them plus 1,000,000 gives
  // the column.
  EXPECT_EQ(outcome(R"({"x":)" + opens), "EOF while parsing a list at line 1 column 1000005");
  // After the last closing bracket, decoding must return to the outer object and still find both
  // fields.
  EXPECT_EQ(outcome(R"({"x":)" + opens + closes + R"(,"path":"p","arg":"q"})"), "OK p|q");
  std::string objects;
  // One level of objects is 5 bytes, so 125,000 levels make 625,000 bytes.
  for (std::size_t i = 0; i < DEPTH / 8; ++i) objects += R"({"a":)";
  EXPECT_EQ(outcome(R"({"x":)" + objects + "1" + std::string(DEPTH / 8, '}') + R"(,"path":"p","arg":"q"})"), "OK p|q");
  // The innermost open level is an object, so a square bracket must not close it; this checks that
  // the kind of level is remembered at depth. The bracket follows 5 + 625,000 + 1 bytes and is
  // therefore at column 625,007.
  EXPECT_EQ(outcome(R"({"x":)" + objects + "1" + std::string(DEPTH / 8, ']')),
            "expected `,` or `}` at line 1 column 625007");
}

}  // namespace
}  // namespace zelvora
