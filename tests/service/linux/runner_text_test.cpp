// The quoting behind the runner's example curl commands: whatever the demo
// child's path, the printed command must hand the service that exact path.

#include <gtest/gtest.h>

#include <string>

#include "runner_text.hpp"

namespace zelvora {
namespace {

TEST(RunnerText, QuotesForJsonAndShell) {
  struct Case {
    std::string text;
    std::string json;
    std::string shell;
  };
  const Case cases[] = {
      {"/usr/bin/child", "\"/usr/bin/child\"", "/usr/bin/child"},
      {"/opt/my child", "\"/opt/my child\"", "'/opt/my child'"},
      {"/o'brien/x", "\"/o'brien/x\"", "'/o'\\''brien/x'"},
      {"/q\"uote\\back", "\"/q\\\"uote\\\\back\"", "'/q\"uote\\back'"},
      {"/tab\there", "\"/tab\\u0009here\"", "'/tab\there'"},
      {"/$HOME/`x`", "\"/$HOME/`x`\"", "'/$HOME/`x`'"},
      {"", "\"\"", "''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text::json_string(c.text, BANNER_JSON_CONTROLS), c.json);
    EXPECT_EQ(shell_quote(c.text), c.shell);
  }
}

TEST(RunnerText, CurlExamplesNamePingStartAndLogs) {
  const std::string examples = curl_examples("/opt/o'brien/child");
  EXPECT_EQ(examples,
            "curl http://127.0.0.1:47890/ping\n"
            "curl -H 'Content-Type: application/json' -d "
            "'{\"path\": \"/opt/o'\\''brien/child\", \"arg\": \"hello from curl\"}' http://127.0.0.1:47890/start\n"
            "curl http://127.0.0.1:47890/logs\n");
  // A control character in the path is written as \u00xx inside the quotes.
  EXPECT_NE(curl_examples("/opt/tab\tchild").find("'{\"path\": \"/opt/tab\\u0009child\", "), std::string::npos);
}

}  // namespace
}  // namespace zelvora
