// Command lines for CreateProcessW: every quoted argument must come back
// unchanged from CommandLineToArgvW, and batch files get only arguments that
// cmd.exe cannot misread.

#include <windows.h>
// shellapi.h needs the types windows.h defines.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/command_line.hpp"

namespace zelvora::platform::win32 {
namespace {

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
    ASSERT_EQ(argv.size(), 2U) << "line: " << std::string(argument.begin(), argument.end());
    EXPECT_EQ(argv[0], program);
    EXPECT_EQ(argv[1], argument);
  }
}

TEST(ProgramCommandLine, QuotesThePathAndAddsOneArgument) {
  EXPECT_EQ(program_command_line(L"C:\\a b\\c.exe", L""), L"\"C:\\a b\\c.exe\" \"\"");
  EXPECT_EQ(program_command_line(L"C:\\c.exe", L"x"), L"\"C:\\c.exe\" x");
}

TEST(BatchFiles, AreRecognisedByExtensionInAnyCase) {
  EXPECT_TRUE(is_batch_file(L"C:\\x\\run.bat"));
  EXPECT_TRUE(is_batch_file(L"C:\\x\\RUN.CMD"));
  EXPECT_TRUE(is_batch_file(L"C:\\x\\run.Bat"));
  EXPECT_FALSE(is_batch_file(L"C:\\x\\run.exe"));
  EXPECT_FALSE(is_batch_file(L"C:\\x\\run.bat.exe"));
  EXPECT_FALSE(is_batch_file(L"bat"));
}

TEST(BatchFiles, RefuseWhatCmdWouldMisread) {
  for (std::wstring_view argument : {L"a\rb", L"a\nb", L"a\"b", L"%PATH%", L"100%"}) {
    EXPECT_FALSE(batch_command_line(L"C:\\x\\run.bat", argument).has_value())
        << std::string(argument.begin(), argument.end());
  }
  EXPECT_FALSE(batch_command_line(L"C:\\100%\\run.bat", L"x").has_value());
}

TEST(BatchFiles, QuoteTheScriptAndTheArgumentForCmd) {
  EXPECT_EQ(batch_command_line(L"C:\\a b\\run.cmd", L"x & y | z"),
            L"cmd.exe /e:ON /v:OFF /d /c \"\"C:\\a b\\run.cmd\" \"x & y | z\"\"");
  EXPECT_EQ(batch_command_line(L"C:\\run.bat", L""), L"cmd.exe /e:ON /v:OFF /d /c \"\"C:\\run.bat\" \"\"\"");
}

}  // namespace
}  // namespace zelvora::platform::win32
