// The decode-start-body tool: one body from standard input, or --batch
// records, one output line each.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include <sys/wait.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

// Runs the built tool as a child process and compares its output and exit status with exact
// values. run_tool stores the input in a temporary file, redirects it into a shell command, reads
// the pipe to its end and returns a ToolRun. A status of -1 means that the tool could not be
// started or did not exit normally.
struct ToolRun {
  std::string output;
  int status = -1;
};

// Runs the tool with `arguments`, feeding it `input` from a file.
ToolRun run_tool(const std::string& arguments, const std::string& input) {
  const zelvora::test::TempDir dir;
  const std::string input_file = dir.file("input");
  zelvora::test::write_file(input_file, input);
  // The quotes protect spaces in the paths; the arguments stay bare, so an empty string adds none.
  const std::string command =
      std::string("'") + ZELVORA_DECODE_START_BODY + "' " + arguments + " < '" + input_file + "'";
  ToolRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(DecodeStartBodyTool, SingleBodyPrintsOneLine) {
  EXPECT_EQ(run_tool("", R"({"path":"C:\\a \"b\"","arg":"x\ny\u0001"})").output,
            "OK\t\"C:\\\\a \\\"b\\\"\"\t\"x\\ny\\u0001\"\n");
  const ToolRun refused = run_tool("", "{}");
  EXPECT_EQ(refused.output, "ERR\tmissing field `path` at line 1 column 2\n");
  // A refused body is a normal answer, so the tool still exits with 0.
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(run_tool("", "").output, "ERR\tEOF while parsing a value at line 1 column 0\n");
}

TEST(DecodeStartBodyTool, BatchPrintsOneLinePerRecord) {
  const std::string records =
      "9\n[\"a\",\"b\"]"
      "0\n"
      "3\n{\n}"
      "21\n{\"path\":\"p\",\"arg\":\"\"}";
  EXPECT_EQ(run_tool("--batch", records).output,
            "OK\t\"a\"\t\"b\"\n"
            "ERR\tEOF while parsing a value at line 1 column 0\n"
            "ERR\tmissing field `path` at line 2 column 1\n"
            "OK\t\"p\"\t\"\"\n");
}

TEST(DecodeStartBodyTool, BrokenBatchFramingIsAnError) {
  // Ten bytes are announced but five follow.
  const ToolRun short_record = run_tool("--batch", "10\n[\"a\"]");
  EXPECT_EQ(short_record.status, 2);
  EXPECT_EQ(short_record.output, "");
  EXPECT_EQ(run_tool("--batch", "x\n{}").status, 2);
  EXPECT_EQ(run_tool("--bogus", "").status, 2);
}

}  // namespace
