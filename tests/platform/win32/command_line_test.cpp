// Command lines for CreateProcessW: every quoted argument must come back
// unchanged from CommandLineToArgvW, nothing passes that a code page would
// turn into other characters, and batch files get only arguments that cmd.exe
// cannot misread.

#include <windows.h>
// shellapi.h needs the types windows.h defines.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/command_line.hpp"

namespace zelvora::platform::win32 {
namespace {

// Uses the system's own parser, so the tests compare against Windows and not a second copy of the
// rules. A failed parse gives an empty vector, which the caller's size check turns into a failure.
// One LocalFree releases the array and its texts together, so they are copied first.
std::vector<std::wstring> split_like_windows(const std::wstring& line) {
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> out;
  if (argv == nullptr) return out;
  for (int i = 0; i < count; ++i) out.emplace_back(argv[i]);
  ::LocalFree(argv);
  return out;
}

struct QuoteCase {
  std::wstring argument;
  std::wstring quoted;
};

TEST(QuoteArgument, WritesTheWindowsArgumentRules) {
  const std::vector<QuoteCase> cases = {
      {L"plain", L"plain"},
      {L"", L"\"\""},
      {L"two words", L"\"two words\""},
      {L"tab\there", L"\"tab\there\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"a\"b", L"a\\\"b"},
      {L"a\\\"b", L"a\\\\\\\"b"},
      {L"C:\\dir\\", L"C:\\dir\\"},
      {L"C:\\my dir\\", L"\"C:\\my dir\\\\\""},
      {L"C:\\my dir\\\\", L"\"C:\\my dir\\\\\\\\\""},
      {L"back\\slash", L"back\\slash"},
      {L"\\\\server\\share", L"\\\\server\\share"},
      {L"*?&|<>^%", L"*?&|<>^%"},
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(quote_argument(c.argument), c.quoted)
        << "argument: " << std::string(c.argument.begin(), c.argument.end());
  }
}

TEST(QuoteArgument, CommandLineToArgvWReadsBackTheArgument) {
  const std::vector<std::wstring> arguments = {
      L"",
      L" ",
      L"plain",
      L"two words",
      L"\t",
      L"\"",
      L"\"\"",
      L"a\"b c",
      L"\\",
      L"\\\\",
      L"end\\",
      L"sp ace\\",
      L"sp ace\\\\",
      L"\\\"",
      L"a\\\\\"b",
      L"x \" y \\\" z\\",
      L"caf\u00e9 \u65e5\u672c",
  };
  const std::wstring program = L"C:\\Program Files\\Zelvora\\child.exe";
  for (const std::wstring& argument : arguments) {
    const std::vector<std::wstring> argv = split_like_windows(program_command_line(program, argument));
    // ASSERT, because the two lookups below need both entries; an argument that splits or vanishes
    // stops here.
    ASSERT_EQ(argv.size(), 2U) << "line: " << std::string(argument.begin(), argument.end());
    EXPECT_EQ(argv[0], program);
    EXPECT_EQ(argv[1], argument);
  }
}

TEST(ProgramCommandLine, QuotesThePathAndAddsOneArgument) {
  EXPECT_EQ(program_command_line(L"C:\\a b\\c.exe", L""), L"\"C:\\a b\\c.exe\" \"\"");
  EXPECT_EQ(program_command_line(L"C:\\c.exe", L"x"), L"\"C:\\c.exe\" x");
}

struct CodePageCase {
  std::wstring text;
  UINT code_page;
  bool survives;
};

// Best fit would turn U+FF02 into '"', U+3000 into a space and U+FF3C into a
// backslash (and, in Japanese, U+00A5 into a backslash): one argument could
// reach a main() program as several, or with quotes of its own.
TEST(SurvivesCodePage, RefusesWhatTheCodePageWouldChange) {
  const std::wstring injected = L"x\uFF02 --stderr \uFF02INJECTED";
  // The same text can pass one page and fail another: U+3000 is refused for 1252 and kept by 932.
  // Quoting does not help, as the full command line around the injected text is refused too. A
  // lone surrogate fails even in UTF-8, because it stands for no character.
  const std::vector<CodePageCase> cases = {
      {L"", 1252, true},
      {L"plain words \"quoted\" back\\slash", 1252, true},
      {L"caf\u00E9 \u20AC", 1252, true},  // both are in Western European
      {injected, 1252, false},
      {program_command_line(L"C:\\p\\child.exe", injected), 1252, false},
      {L"two\u3000words", 1252, false},
      {L"back\uFF3Cslash", 1252, false},
      {L"\u65E5\u672C", 1252, false},
      {L"C:\\Programme\\\u00DCbung\\child.exe", 1252, true},
      {L"\u65E5\u672C", 932, true},
      {L"yen \u00A5", 932, false},
      {L"two\u3000words", 932, true},  // the ideographic space is Japanese
      {injected, CP_UTF8, true},       // UTF-8 holds every character
      {L"lone \xD800 surrogate", CP_UTF8, false},
  };
  for (const CodePageCase& test : cases) {
    // Without the page the result would say nothing about the text, so this is a failure and not a
    // quiet pass; the other cases still run.
    if (!::IsValidCodePage(test.code_page)) {
      ADD_FAILURE() << "code page " << test.code_page << " is not installed";
      continue;
    }
    EXPECT_EQ(survives_code_page(test.text, test.code_page), test.survives)
        << "code page " << test.code_page << ", text of " << test.text.size() << " units starting with "
        << static_cast<unsigned>(test.text.empty() ? 0 : test.text[0]);
  }
}

TEST(BatchFiles, AreRecognisedByExtensionInAnyCase) {
  EXPECT_TRUE(is_batch_file(L"C:\\x\\run.bat"));
  EXPECT_TRUE(is_batch_file(L"C:\\x\\RUN.CMD"));
  EXPECT_TRUE(is_batch_file(L"C:\\x\\run.Bat"));
  EXPECT_FALSE(is_batch_file(L"C:\\x\\run.exe"));
  EXPECT_FALSE(is_batch_file(L"C:\\x\\run.bat.exe"));
  EXPECT_FALSE(is_batch_file(L"bat"));
}

// cmd.exe expands percent signs even inside quotes, a quote would end the quoting, and a line
// break would end the command. A single percent sign is enough for a refusal.
TEST(BatchFiles, RefuseWhatCmdWouldMisread) {
  for (std::wstring_view argument : {L"a\rb", L"a\nb", L"a\"b", L"%PATH%", L"100%"}) {
    EXPECT_FALSE(batch_command_line(L"C:\\x\\run.bat", argument).has_value())
        << std::string(argument.begin(), argument.end());
  }
  // The script's path goes on the same command line, so the percent rule holds for it too.
  EXPECT_FALSE(batch_command_line(L"C:\\100%\\run.bat", L"x").has_value());
}

// With /c, cmd.exe strips the first and last quote of such a line; the outer pair is spent on
// that, and the script and the argument keep their own. Inside those, & and | are plain text.
TEST(BatchFiles, QuoteTheScriptAndTheArgumentForCmd) {
  EXPECT_EQ(batch_command_line(L"C:\\a b\\run.cmd", L"x & y | z"),
            L"cmd.exe /e:ON /v:OFF /d /c \"\"C:\\a b\\run.cmd\" \"x & y | z\"\"");
  EXPECT_EQ(batch_command_line(L"C:\\run.bat", L""), L"cmd.exe /e:ON /v:OFF /d /c \"\"C:\\run.bat\" \"\"\"");
}

}  // namespace
}  // namespace zelvora::platform::win32
