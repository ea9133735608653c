// The hub on Windows with real children: stderr lines reach the log, stop
// ends the child with exit code 1, launch failures are returned and logged.

#include <windows.h>
// aclapi.h and sddl.h need the types windows.h defines.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "hub/hub.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace zelvora {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::wait_until;

class WindowsHubTest : public test::TempDirTest {
 protected:
  const std::string child_ = ZELVORA_HELPER_CHILD;
};

TEST_F(WindowsHubTest, CapturesStderrLinesAndStopEndsTheChildWithExitCodeOne) {
  Hub hub(test::sha256_of_file(child_));
  // The child writes one CR LF two LF, then its pid, and waits to be stopped.
  const fs::path pid_file = dir_ / "child.pid";
  ASSERT_EQ(hub.start(child_, "actions:--stderr one\\r\\ntwo\\n --pid-file " + pid_file.string() + " --sleep 600000"),
            "");
  ASSERT_TRUE(wait_until([&] { return hub.render_logs() == "one\n\ntwo\n" && !read_file(pid_file).empty(); }))
      << hub.render_logs();
  const DWORD pid = static_cast<DWORD>(std::stoul(read_file(pid_file)));
  const HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  ASSERT_NE(process, nullptr);

  EXPECT_EQ(hub.stop(), "");
  // stop returns only after the child has ended.
  EXPECT_EQ(::WaitForSingleObject(process, 0), WAIT_OBJECT_0);
  DWORD exit_code = 0;
  EXPECT_TRUE(::GetExitCodeProcess(process, &exit_code));
  EXPECT_EQ(exit_code, 1U);
  ::CloseHandle(process);
  EXPECT_EQ(hub.render_logs(), "one\n\ntwo\n");
  EXPECT_EQ(hub.stop(), "");
}

// A zero-byte write is a successful read of 0 bytes on the pipe, not its end.
TEST_F(WindowsHubTest, AZeroByteWriteDoesNotEndTheCapture) {
  Hub hub(test::sha256_of_file(child_));
  ASSERT_EQ(hub.start(child_, "actions:--stderr one\\n --sleep 300 --empty-write --sleep 300 --stderr two\\n"), "");
  ASSERT_TRUE(wait_until([&] { return hub.render_logs() == "one\n\ntwo\n"; })) << hub.render_logs();
  EXPECT_EQ(hub.stop(), "");
}

TEST_F(WindowsHubTest, TheArgumentReachesTheChildAsOneArgument) {
  Hub hub(test::sha256_of_file(child_));
  ASSERT_EQ(hub.start(child_, "say \"hi\" to C:\\dir\\"), "");
  ASSERT_TRUE(wait_until([&] { return !hub.render_logs().empty(); }));
  EXPECT_EQ(hub.render_logs(), "argument: say \"hi\" to C:\\dir\\\n");
  hub.stop();
}

TEST_F(WindowsHubTest, LaunchFailuresAreReturnedAndLogged) {
  const fs::path not_a_program = write_file("not-a-program.exe", "text, not a program");
  Hub text_hub(test::sha256_of_file(not_a_program));
  const std::string bad_format = platform::describe_os_error(platform::OsError{ERROR_BAD_EXE_FORMAT});
  EXPECT_EQ(text_hub.start(not_a_program.string(), "x"), bad_format);
  EXPECT_EQ(text_hub.start(not_a_program.string(), std::string("a\0b", 3)), "nul byte found in provided data");
  EXPECT_EQ(text_hub.render_logs(), bad_format + "\n\nnul byte found in provided data\n");

  const fs::path script = write_file("run.cmd", "@echo %1>&2\r\n");
  Hub script_hub(test::sha256_of_file(script));
  EXPECT_EQ(script_hub.start(script.string(), "x\" & calc"), "batch file arguments are invalid");
  EXPECT_EQ(script_hub.render_logs(), "batch file arguments are invalid\n");
}

// Best fit would make U+FF02 a double quote for a child that reads its
// command line in the ANSI code page: the one argument would become three.
TEST_F(WindowsHubTest, AnArgumentTheCodePageWouldChangeIsRefusedAndLogged) {
  if (::GetACP() == CP_UTF8) GTEST_SKIP() << "the ANSI code page is UTF-8 here: every argument survives it";
  Hub hub(test::sha256_of_file(child_));
  const std::string refusal =
      "the argument or the program's path cannot be passed unchanged through the system's ANSI code page";
  EXPECT_EQ(hub.start(child_, "x\uFF02 --stderr \uFF02INJECTED"), refusal);
  EXPECT_EQ(hub.render_logs(), refusal + "\n");
}

TEST_F(WindowsHubTest, RefusesOtherFilesWithTheirDigest) {
  Hub hub(test::sha256_of_file(child_));
  const fs::path other = write_file("other.exe", "abc");
  EXPECT_EQ(hub.start(other.string(), ""),
            "The SHA256 hash of the program requesting execution is: "
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad. The helper program only allows "
            "execution of applications with the SHA256 hash: " +
                test::sha256_of_file(child_) + ".");
  EXPECT_EQ(hub.start((dir_ / "missing.exe").string(), ""),
            "The SHA256 hash of the program requesting execution is: . The helper program only allows execution of "
            "applications with the SHA256 hash: " +
                test::sha256_of_file(child_) + ".");
  EXPECT_EQ(hub.render_logs(), "");
}

// Lets everyone change the file. Under Wine the ACL becomes the unix mode
// 0777, which is all Wine can show of the rule; the full rule is tested on
// security descriptors built in memory.
void let_everyone_change(const fs::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;WD)(A;;FA;;;SY)", SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  EXPECT_EQ(::SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr),
            DWORD{ERROR_SUCCESS});
  ::LocalFree(descriptor);
}

// A file others can change is neither run nor read: its refusal has no digest.
TEST_F(WindowsHubTest, RefusesAProgramOthersCanChangeWithoutReadingIt) {
  const std::string pinned = test::sha256_of_file(child_);
  Hub hub(pinned);
  const fs::path copy = dir_ / "copy.exe";
  fs::copy_file(child_, copy);
  let_everyone_change(copy);
  const fs::path other = write_file("other.exe", "abc");
  let_everyone_change(other);
  for (const fs::path& path : {copy, other}) {
    EXPECT_EQ(hub.start(path.string(), ""),
              "The SHA256 hash of the program requesting execution is: . The helper program only allows execution of "
              "applications with the SHA256 hash: " +
                  pinned + ".")
        << path;
  }
  EXPECT_EQ(hub.render_logs(), "");
}

}  // namespace
}  // namespace zelvora
