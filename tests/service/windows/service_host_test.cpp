// The Windows service host's pieces that a service manager cannot show from
// outside: the control handler's answers, stop record and stop report, the
// status records, the console error line and the event source's name.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system_log.hpp"
#include "service/service_host.hpp"
#include "service/windows/service_control.hpp"

namespace zelvora::service {
namespace {

TEST(ControlHandler, AnswersInterrogateWithSuccessAndEverythingElseWithNotImplemented) {
  int anything = 0;
  for (DWORD event_type : {DWORD{0}, DWORD{7}}) {
    for (LPVOID data : {static_cast<LPVOID>(nullptr), static_cast<LPVOID>(&anything)}) {
      EXPECT_EQ(control_handler(SERVICE_CONTROL_INTERROGATE, event_type, data, data), DWORD{NO_ERROR});
      // clang-format off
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
      // clang-format on
      for (DWORD control : refused) {
        EXPECT_EQ(control_handler(control, event_type, data, data), DWORD{ERROR_CALL_NOT_IMPLEMENTED}) << control;
      }
    }
  }
}

// A status sink for the handler: records each report and answers as told.
// The handler reports from a thread of its own, so a test waits for it.
struct RecordedReports {
  std::mutex mutex;
  std::condition_variable reported;
  std::vector<SERVICE_STATUS> statuses;
  BOOL answer = TRUE;
};
RecordedReports* recorded = nullptr;  // the test's own, set for one test at a time

BOOL WINAPI record_status(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS status) {
  // Everything under the lock: the waiting test may end right after it.
  RecordedReports& reports = *recorded;
  std::lock_guard lock(reports.mutex);
  reports.statuses.push_back(*status);
  reports.reported.notify_all();
  return reports.answer;
}

SERVICE_STATUS_HANDLE some_handle() { return reinterpret_cast<SERVICE_STATUS_HANDLE>(std::uintptr_t{0x1234}); }

TEST(ControlHandler, StopAnswersSuccessThenReportsStoppedWithExitCodeZero) {
  RecordedReports reports;
  recorded = &reports;
  StatusReporter reporter;
  reporter.handle = some_handle();
  reporter.set_status = record_status;

  EXPECT_EQ(control_handler(SERVICE_CONTROL_STOP, 0, nullptr, &reporter), DWORD{NO_ERROR});
  std::unique_lock lock(reports.mutex);
  // A bound for a report that never comes, not a measure of speed.
  ASSERT_TRUE(reports.reported.wait_for(lock, std::chrono::seconds(30), [&] { return !reports.statuses.empty(); }));
  ASSERT_EQ(reports.statuses.size(), 1U);
  const SERVICE_STATUS& status = reports.statuses[0];
  EXPECT_EQ(status.dwServiceType, DWORD{SERVICE_WIN32_OWN_PROCESS});
  EXPECT_EQ(status.dwCurrentState, DWORD{SERVICE_STOPPED});
  EXPECT_EQ(status.dwControlsAccepted, 0U);
  EXPECT_EQ(status.dwWin32ExitCode, DWORD{NO_ERROR});
  EXPECT_EQ(status.dwServiceSpecificExitCode, 0U);
  recorded = nullptr;
}

// Without a way to report, a stop still stops: the process ends with 0.
TEST(ControlHandlerDeathTest, StopThatCannotBeReportedEndsTheProcessWithExitCodeZero) {
  EXPECT_EXIT(control_handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), ::testing::ExitedWithCode(0), "");
  StatusReporter before_registration;
  before_registration.set_status = record_status;
  EXPECT_EXIT(control_handler(SERVICE_CONTROL_STOP, 0, nullptr, &before_registration), ::testing::ExitedWithCode(0),
              "");
  EXPECT_EXIT(
      {
        RecordedReports refused;
        refused.answer = FALSE;
        recorded = &refused;
        StatusReporter reporter;
        reporter.handle = some_handle();
        reporter.set_status = record_status;
        control_handler(SERVICE_CONTROL_STOP, 0, nullptr, &reporter);
        ::Sleep(30000);  // the refused report ends the process long before
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

// The stop is in the service's log before anything else happens (here a log
// of standard error alone, whose line the death test reads).
TEST(ControlHandlerDeathTest, StopIsRecordedInTheSystemLogFirst) {
  EXPECT_EXIT(
      {
        const platform::SystemLog log("");
        StatusReporter reporter;
        reporter.log = &log;
        control_handler(SERVICE_CONTROL_STOP, 0, nullptr, &reporter);
      },
      ::testing::ExitedWithCode(0), "^<5>stopping: the service manager asked the service to stop\r?\n$");
}

// The installer registers the event source under the service's name.
TEST(SystemLog, TheServiceWritesAsTheEventSourceNamedAfterIt) {
  EXPECT_EQ(platform::SystemLog::for_service().destination(), SERVICE_NAME);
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
