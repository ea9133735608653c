// The held child's record in its registry key, under Wine: what the
// keeper writes and removes, a recorded child taken back without its log,
// and records that are discarded with a line in the service's log and never
// acted on (a table of the checks).

#include "service/windows/child_keeping.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hub/hub.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"

namespace zelvora::service {
namespace {

// The registry value as it is now: its type and bytes, or nullopt.
std::optional<std::pair<DWORD, std::string>> recorded_value() {
  DWORD type = 0;
  DWORD size = 0;
  const std::wstring key(CHILD_RECORD_KEY);
  const std::wstring value(CHILD_RECORD_VALUE);
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value.c_str(), RRF_RT_ANY, &type, nullptr, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::string bytes(size, '\0');
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value.c_str(), RRF_RT_ANY, &type, bytes.data(), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  bytes.resize(size);
  return std::pair{type, bytes};
}

void record_value(DWORD type, const std::string& bytes) {
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, std::wstring(CHILD_RECORD_KEY).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(::RegSetValueExW(key, std::wstring(CHILD_RECORD_VALUE).c_str(), 0, type,
                             reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
  ::RegCloseKey(key);
}

bool runs(const ChildRecord& record) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(record.identity.pid));
  if (process == nullptr) return false;
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

void end(const ChildRecord& record) {
  const HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(record.identity.pid));
  if (process == nullptr) return;
  ::TerminateProcess(process, 9);
  ::WaitForSingleObject(process, INFINITE);
  ::CloseHandle(process);
}

class ChildKeepingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HKEY key = nullptr;
    record_key_existed_ = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, record_key_.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (key != nullptr) ::RegCloseKey(key);
  }
  void TearDown() override {
    for (const ChildRecord& child : children_) end(child);
    make_child_keeper()->forget();
    if (!record_key_existed_) ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, record_key_.c_str());
  }

  // Launches the test child with `arg` through a hub of the test's own, which
  // then lets it go running (as a service's process does when it ends);
  // returns the child's record.
  ChildRecord launch(const std::string& arg) {
    Hub hub(test::sha256_of_file(child_));
    EXPECT_EQ(hub.start(child_, arg), "");
    const HubStatus status = hub.status();
    EXPECT_TRUE(status.child);
    if (!status.child) return {};
    children_.push_back(*status.child);
    return *status.child;
  }

  const std::string child_ = ZELVORA_HELPER_CHILD;
  const std::wstring record_key_{CHILD_RECORD_KEY};
  bool record_key_existed_ = false;
  std::vector<ChildRecord> children_;
};

TEST_F(ChildKeepingTest, KeepsTheRecordInItsKeyUntilTheChildGoes) {
  const ChildRecord record = launch("--sleep=600000");
  const auto keeper = make_child_keeper();
  keeper->keep(record, platform::INVALID_NATIVE_HANDLE, platform::INVALID_NATIVE_HANDLE);
  const auto kept = recorded_value();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->first, DWORD{REG_BINARY});
  EXPECT_EQ(kept->second, render_child_record(record));
  keeper->forget();
  EXPECT_FALSE(recorded_value());
  keeper->forget();  // nothing left to remove: harmless
  EXPECT_TRUE(runs(record)) << "a child launched and let go runs on";
}

TEST_F(ChildKeepingTest, TakesBackTheRecordedChildWithoutItsLogAndStopEndsIt) {
  const ChildRecord record = launch("--sleep=600000");
  record_value(REG_BINARY, render_child_record(record));
  control::keep_held_child_with(make_child_keeper());
  ::testing::internal::CaptureStderr();
  take_back_child();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  const HubStatus status = Hub::instance().status();
  ASSERT_TRUE(status.child);
  EXPECT_EQ(*status.child, record);
  EXPECT_FALSE(status.log_captured);
  EXPECT_TRUE(recorded_value());

  const HANDLE process =
      ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(record.identity.pid));
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(Hub::instance().stop(), "");
  EXPECT_EQ(::WaitForSingleObject(process, 0), WAIT_OBJECT_0);
  DWORD exit_code = 0;
  EXPECT_TRUE(::GetExitCodeProcess(process, &exit_code));
  EXPECT_EQ(exit_code, 1U);
  ::CloseHandle(process);
  EXPECT_FALSE(Hub::instance().status().child);
  EXPECT_FALSE(recorded_value()) << "the record outlived its child";
}

TEST_F(ChildKeepingTest, DiscardsEveryRecordItCannotVerifyAndNeverActsOnIt) {
  // A program this service's process did not hold, running under the ids
  // the records name, and a child that has ended.
  const ChildRecord stranger = launch("--sleep=600000");
  const ChildRecord gone = launch("actions:--sleep 200 --exit 0");
  ASSERT_TRUE(test::wait_until([&] { return !runs(gone); }));
  ChildRecord other_start = stranger;
  ++other_start.identity.start_time;
  ChildRecord other_image = stranger;
  ++other_image.identity.executable.file;
  ChildRecord other_volume = stranger;
  ++other_volume.identity.executable.device;
  const std::string malformed = "zelvora-child-record 1\npid=" + std::to_string(stranger.identity.pid) + "\n";

  struct Row {
    const char* name;
    DWORD type;
    std::string bytes;
    std::string logged;
  };
  const Row rows[] = {
      // Whether an ended process can still be opened depends on who else
      // holds a handle on it: either reason may be given.
      {"its process has gone", REG_BINARY, render_child_record(gone),
       "(PID " + std::to_string(gone.identity.pid) + ") in the registry key HKLM\\SOFTWARE\\ZelvoraHelperService"},
      {"another creation time", REG_BINARY, render_child_record(other_start),
       "is not taken back: its start time differs"},
      {"another image file", REG_BINARY, render_child_record(other_image), "is not taken back: its executable differs"},
      {"another image volume", REG_BINARY, render_child_record(other_volume),
       "is not taken back: its executable differs"},
      {"malformed", REG_BINARY, malformed, "is discarded and not acted on: no valid start_time"},
      {"not binary", REG_SZ, std::string("z\0\0", 4), "is discarded and not acted on: not a child record"},
  };
  control::keep_held_child_with(make_child_keeper());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    record_value(row.type, row.bytes);
    ::testing::internal::CaptureStderr();
    take_back_child();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find(row.logged), std::string::npos) << logged;
    EXPECT_NE(logged.find("HKLM\\SOFTWARE\\ZelvoraHelperService (value HeldChild)"), std::string::npos) << logged;
    EXPECT_FALSE(Hub::instance().status().child);
    EXPECT_FALSE(recorded_value()) << "the record was kept";
    EXPECT_EQ(Hub::instance().stop(), "");
    EXPECT_TRUE(runs(stranger)) << "the stranger was acted on";
  }
}

}  // namespace
}  // namespace zelvora::service
