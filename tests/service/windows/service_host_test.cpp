// The Windows service host's pieces that a service manager cannot show from
// outside: the control handler's answers, the status record and the console
// error line.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/windows/service_control.hpp"

namespace zelvora::service {
namespace {

TEST(ControlHandler, AnswersInterrogateWithSuccessAndEverythingElseWithNotImplemented) {
  int anything = 0;
  for (DWORD event_type : {DWORD{0}, DWORD{7}}) {
    for (LPVOID data : {static_cast<LPVOID>(nullptr), static_cast<LPVOID>(&anything)}) {
      EXPECT_EQ(control_handler(SERVICE_CONTROL_INTERROGATE, event_type, data, data), DWORD{NO_ERROR});
      const std::vector<DWORD> refused = {
          SERVICE_CONTROL_PAUSE,
          SERVICE_CONTROL_CONTINUE,
          SERVICE_CONTROL_SHUTDOWN,
          SERVICE_CONTROL_PARAMCHANGE,
          SERVICE_CONTROL_NETBINDADD,
          SERVICE_CONTROL_NETBINDREMOVE,
          SERVICE_CONTROL_NETBINDENABLE,
          SERVICE_CONTROL_NETBINDDISABLE,
          SERVICE_CONTROL_DEVICEEVENT,
          SERVICE_CONTROL_HARDWAREPROFILECHANGE,
          SERVICE_CONTROL_POWEREVENT,
          SERVICE_CONTROL_SESSIONCHANGE,
          SERVICE_CONTROL_PRESHUTDOWN,
          SERVICE_CONTROL_TIMECHANGE,
          SERVICE_CONTROL_TRIGGEREVENT,
          128,
          200,
          255,
          0,
          17,
          31,
          33,
          127,
          256,
          0xFFFFFFFF,
      };
      for (DWORD control : refused) {
        EXPECT_EQ(control_handler(control, event_type, data, data), DWORD{ERROR_CALL_NOT_IMPLEMENTED}) << control;
      }
    }
  }
}

TEST(ControlHandlerDeathTest, StopEndsTheProcessWithExitCodeZero) {
  EXPECT_EXIT(control_handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), ::testing::ExitedWithCode(0), "");
}

TEST(RunningStatus, IsAnOwnProcessServiceThatAcceptsOnlyStop) {
  const SERVICE_STATUS status = running_status();
  EXPECT_EQ(status.dwServiceType, DWORD{SERVICE_WIN32_OWN_PROCESS});
  EXPECT_EQ(status.dwCurrentState, DWORD{SERVICE_RUNNING});
  EXPECT_EQ(status.dwControlsAccepted, DWORD{SERVICE_ACCEPT_STOP});
  EXPECT_EQ(status.dwWin32ExitCode, DWORD{NO_ERROR});
  EXPECT_EQ(status.dwServiceSpecificExitCode, 0U);
  EXPECT_EQ(status.dwCheckPoint, 0U);
  EXPECT_EQ(status.dwWaitHint, 0U);
}

struct ErrorLineCase {
  std::uint32_t code;
  std::string message;
  std::string line;
};

TEST(ErrorLine, NamesTheFailedCallWithCodeCategoryAndEscapedMessage) {
  const std::vector<ErrorLineCase> cases = {
      {1063, "The service process could not connect to the service controller.",
       "Error: service control call failed (code 1063, category uncategorized, message \"The service process could "
       "not connect to the service controller.\")\n"},
      {1056, "say \"hi\" at C:\\x",
       "Error: service control call failed (code 1056, category uncategorized, message "
       "\"say \\\"hi\\\" at C:\\\\x\")\n"},
      {13, "two\r\nlines\tand\x01",
       "Error: service control call failed (code 13, category uncategorized, message "
       "\"two\\r\\nlines\\tand\\u{1}\")\n"},
      {5, "caf\xc3\xa9",
       "Error: service control call failed (code 5, category permission denied, message "
       "\"caf\xc3\xa9\")\n"},
  };
  for (const ErrorLineCase& c : cases) {
    EXPECT_EQ(format_error_line(ServiceControlError{"StartServiceCtrlDispatcherW", {c.code}}, c.message), c.line);
  }
}

}  // namespace
}  // namespace zelvora::service
