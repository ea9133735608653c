// Windows error texts: the system's message without its line break, then
// " (os error N)"; a fixed fallback when Windows has no message. The message
// texts themselves differ between Windows versions, languages and Wine, so
// only their shape is checked.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/handle.hpp"

namespace zelvora::platform {
namespace {

bool ends_with_space(const std::string& text) {
  return !text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t');
}

TEST(DescribeOsError, IsTheMessageThenTheCode) {
  for (DWORD code : {DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_ACCESS_DENIED}, DWORD{ERROR_BAD_EXE_FORMAT},
                     DWORD{ERROR_FAILED_SERVICE_CONTROLLER_CONNECT}}) {
    const std::string message = system_message(OsError{code});
    ASSERT_FALSE(message.empty()) << code;
    EXPECT_FALSE(ends_with_space(message)) << code;
    EXPECT_EQ(message.find('\n'), std::string::npos) << code;
    EXPECT_NE(message.rfind("OS Error ", 0), 0U) << "Windows has a text for " << code;
    EXPECT_EQ(describe_os_error(OsError{code}), message + " (os error " + std::to_string(code) + ")");
  }
}

TEST(DescribeOsError, FallsBackWhenWindowsHasNoMessage) {
  // No system message table holds this code; FormatMessageW reports
  // ERROR_MR_MID_NOT_FOUND.
  const DWORD code = 0x2FFFFFFF;
  const std::string expected = "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
                               std::to_string(ERROR_MR_MID_NOT_FOUND) + ")";
  EXPECT_EQ(system_message(OsError{code}), expected);
  EXPECT_EQ(describe_os_error(OsError{code}), expected + " (os error " + std::to_string(code) + ")");
}

}  // namespace
}  // namespace zelvora::platform
