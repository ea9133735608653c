// The Win32 launch path against the real helper child: the checked file's
// sharing (writers are let in while it is hashed, and a file written since is
// not run), the program named by its real path, the argument reaching the
// child unchanged, the stderr pipe and its end of stream, the null device as
// standard input and output, termination with exit code 1, the handles a
// child inherits, and the launch facility's own refusals (which the hub turns
// into text).

#include <windows.h>
// winternl.h needs the types windows.h defines.
#include <winternl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/win32/command_line.hpp"
#include "platform/win32/win32_text.hpp"
#include "support/temp_dir.hpp"

namespace zelvora::platform {
namespace {

namespace fs = std::filesystem;

HANDLE as_handle(const UniqueHandle& handle) { return win32::to_handle(handle.get()); }

// Everything the child writes to its standard error, until end of stream.
std::string read_to_end(NativeHandle pipe) {
  std::string out;
  std::vector<std::byte> buffer(8192);
  for (;;) {
    ReadResult r = read_some(pipe, buffer);
    EXPECT_FALSE(r.failed);
    if (r.failed || r.bytes == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), r.bytes);
  }
}

DWORD wait_for_exit(const UniqueHandle& process) {
  EXPECT_EQ(::WaitForSingleObject(as_handle(process), 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(::GetExitCodeProcess(as_handle(process), &code));
  return code;
}

ChildHandles launch_or_fail(std::string_view arg) {
  std::optional<CheckedFile> program = open_checked_file(ZELVORA_HELPER_CHILD);
  EXPECT_TRUE(program.has_value());
  if (!program) return {};
  auto result = launch_child(*program, arg);
  if (auto* error = std::get_if<LaunchError>(&result)) {
    ADD_FAILURE() << "launch failed: " << static_cast<int>(error->reason) << ", os error " << error->os_error.code;
    return {};
  }
  return std::get<ChildHandles>(std::move(result));
}

// What a running child was given, read from its process parameters: the
// command line and its standard input and output handles (duplicated into
// this process; null when the child's handle is not a handle).
struct ChildParameters {
  std::wstring command_line;
  UniqueHandle input;
  UniqueHandle output;
};

ChildParameters parameters_of(HANDLE process) {
  ChildParameters out;
  PROCESS_BASIC_INFORMATION basic{};
  ULONG size = 0;
  if (::NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, &size) != 0) {
    ADD_FAILURE() << "NtQueryInformationProcess failed";
    return out;
  }
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  if (!::ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, nullptr) ||
      !::ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, nullptr)) {
    ADD_FAILURE() << "cannot read the child's parameters: error " << ::GetLastError();
    return out;
  }
  out.command_line.resize(parameters.CommandLine.Length / sizeof(WCHAR));
  if (!::ReadProcessMemory(process, parameters.CommandLine.Buffer, out.command_line.data(),
                           parameters.CommandLine.Length, nullptr)) {
    ADD_FAILURE() << "cannot read the child's command line: error " << ::GetLastError();
  }
  // StandardInput and StandardOutput follow ConsoleHandle and ConsoleFlags.
  auto duplicate = [process](PVOID handle) {
    HANDLE ours = nullptr;
    if (!::DuplicateHandle(process, handle, ::GetCurrentProcess(), &ours, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      return UniqueHandle{};
    }
    return UniqueHandle(win32::to_native(ours));
  };
  out.input = duplicate(parameters.Reserved2[2]);
  out.output = duplicate(parameters.Reserved2[3]);
  return out;
}

// The same once the child has set its parameters up: a child that has only
// just been resumed may not have done so yet (seen under Wine).
ChildParameters settled_parameters_of(HANDLE process) {
  ChildParameters given = parameters_of(process);
  for (int tries = 0; given.command_line.empty() && tries < 100; ++tries) {
    ::Sleep(50);
    given = parameters_of(process);
  }
  return given;
}

using CheckedFileTest = test::TempDirTest;

TEST_F(CheckedFileTest, RefusesWhatIsNotAnOpenableFile) {
  for (const std::string& path :
       {std::string(), (dir_ / "missing.exe").string(), dir_.string(), std::string("NUL"), std::string("a\0b", 3),
        std::string("\xff\xfe"), std::string("COM1"), (dir_ / "nul.txt").string(), std::string("\\\\.\\C:"),
        std::string("\\\\?\\GLOBALROOT\\Device\\Null"), std::string("\\\\server\\share\\child.exe"),
        std::string("//server/share/child.exe")}) {
    EXPECT_FALSE(open_checked_file(path).has_value()) << path;
  }
}

// A named pipe of someone else's: opening it would let its server learn, and
// with SeImpersonatePrivilege take on, the service's identity.
TEST_F(CheckedFileTest, NeverConnectsToANamedPipe) {
  const std::wstring name = L"\\\\.\\pipe\\zelvora-test-" + std::to_wstring(::GetCurrentProcessId());
  UniqueHandle server(win32::to_native(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                                          PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr)));
  ASSERT_TRUE(server.valid());
  UniqueHandle connected_event(win32::to_native(::CreateEventW(nullptr, TRUE, FALSE, nullptr)));
  OVERLAPPED waiting{};
  waiting.hEvent = as_handle(connected_event);
  ASSERT_FALSE(::ConnectNamedPipe(as_handle(server), &waiting));
  ASSERT_EQ(::GetLastError(), DWORD{ERROR_IO_PENDING});

  EXPECT_FALSE(open_checked_file(win32::to_utf8(name).value()).has_value());
  EXPECT_EQ(::WaitForSingleObject(waiting.hEvent, 0), DWORD{WAIT_TIMEOUT}) << "the check connected to the pipe";
  ::CancelIoEx(as_handle(server), &waiting);
  DWORD ignored = 0;
  ::GetOverlappedResult(as_handle(server), &waiting, &ignored, TRUE);
}

// The same file reached through a folder link is refused: its final path is
// not the path given. Wine's drive letters are such links (C: is a link in
// the prefix's dosdevices folder, reachable through Z: too).
TEST_F(CheckedFileTest, RefusesAPathWhoseFinalPathDiffers) {
  using UnixName = char*(CDECL*)(LPCWSTR);
  const auto unix_name = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) GTEST_SKIP() << "needs Wine's drive links; real Windows needs a junction";
  const fs::path program = write_file("program.exe", "content");
  ASSERT_TRUE(open_checked_file(program.string()).has_value()) << "the plain path is taken";
  char* unix_path = unix_name(program.c_str());
  ASSERT_NE(unix_path, nullptr);
  std::string through_z = std::string("Z:") + unix_path;
  ::HeapFree(::GetProcessHeap(), 0, unix_path);
  for (char& c : through_z) c = c == '/' ? '\\' : c;
  EXPECT_FALSE(open_checked_file(through_z).has_value()) << through_z;
}

TEST_F(CheckedFileTest, MakesARelativePathFullAgainstTheCurrentDirectory) {
  write_file("program.exe", "content");
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  std::optional<CheckedFile> file = open_checked_file("program.exe");
  fs::current_path(before);
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(fs::equivalent(fs::u8path(file->full_path), dir_ / "program.exe"));
  EXPECT_TRUE(fs::path(fs::u8path(file->full_path)).is_absolute());
}

// The checked file is held while it is hashed, which can take seconds: it
// keeps nobody out meanwhile. A launch after a write is refused; a writer
// that still holds the file when the launch comes makes it fail.
TEST_F(CheckedFileTest, LetsWritersInWhileHeldAndRunsNothingWrittenSince) {
  const fs::path path = dir_ / "held.exe";
  fs::copy_file(ZELVORA_HELPER_CHILD, path);
  std::optional<CheckedFile> file = open_checked_file(path.string());
  ASSERT_TRUE(file.has_value());

  UniqueHandle writer(win32::to_native(::CreateFileW(path.c_str(), GENERIC_WRITE,
                                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                     OPEN_EXISTING, 0, nullptr)));
  ASSERT_TRUE(writer.valid()) << "a writer is kept out: error " << ::GetLastError();
  auto while_open = launch_child(*file, "x");
  ASSERT_TRUE(std::holds_alternative<LaunchError>(while_open)) << "ran a file that is open for writing";
  EXPECT_EQ(std::get<LaunchError>(while_open).os_error.code, DWORD{ERROR_SHARING_VIOLATION});

  // One byte past the end: the content the check hashed is no longer there.
  ASSERT_NE(::SetFilePointer(as_handle(writer), 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(as_handle(writer), "x", 1, &written, nullptr));
  writer.reset();
  auto after_write = launch_child(*file, "x");
  ASSERT_TRUE(std::holds_alternative<LaunchError>(after_write)) << "ran a file written after its check";
  EXPECT_EQ(std::get<LaunchError>(after_write).reason, LaunchError::Reason::changed_after_check);

  // Nor are renaming and deleting held off.
  EXPECT_TRUE(::MoveFileW(path.c_str(), (dir_ / "renamed.exe").c_str())) << ::GetLastError();
  EXPECT_TRUE(::DeleteFileW((dir_ / "renamed.exe").c_str())) << ::GetLastError();
}

// The program is named by the path found from the open file, not by the
// caller's text: here the text differs from the file's name in letter case.
TEST_F(CheckedFileTest, NamesTheProgramByItsRealPath) {
  fs::copy_file(ZELVORA_HELPER_CHILD, dir_ / "Child.exe");
  std::optional<CheckedFile> program = open_checked_file((dir_ / "CHILD.EXE").string());
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(fs::u8path(program->full_path).filename().string(), "Child.exe");
  EXPECT_TRUE(fs::equivalent(fs::u8path(program->full_path), dir_ / "Child.exe"));

  auto launched = launch_child(*program, "--sleep=600000");
  ASSERT_TRUE(std::holds_alternative<ChildHandles>(launched));
  const ChildHandles child = std::get<ChildHandles>(std::move(launched));
  const ChildParameters given = settled_parameters_of(as_handle(child.process));
  EXPECT_EQ(given.command_line, L"\"" + win32::to_utf16(program->full_path).value() + L"\" --sleep=600000");
  terminate_and_wait(child.process.get());
}

// A reparse point is opened as itself and refused, never followed.
TEST_F(CheckedFileTest, RefusesAReparsePoint) {
  const fs::path target = write_file("target.exe", "content");
  const fs::path link = dir_ / "link.exe";
  const bool made = ::CreateSymbolicLinkW(link.c_str(), target.c_str(), 0) != 0;
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  if (!made || attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "no symbolic link could be made here (Wine reports success and makes none)";
  }
  EXPECT_FALSE(open_checked_file(link.string()).has_value());
}

TEST_F(CheckedFileTest, RefusesAFileThatIsOpenForWriting) {
  const fs::path path = write_file("busy.exe", "content");
  UniqueHandle writer(win32::to_native(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                     nullptr, OPEN_EXISTING, 0, nullptr)));
  ASSERT_TRUE(writer.valid());
  EXPECT_FALSE(open_checked_file(path.string()).has_value());
}

TEST(LaunchChild, PassesTheArgumentUnchanged) {
  // The helper child writes an argument that is not one of its actions back
  // to standard error as "argument: <it>".
  for (const std::string& arg : {std::string(), std::string(" "), std::string("plain"), std::string("two  words"),
                                 std::string("tab\there"), std::string("say \"hi\""), std::string("end\\"),
                                 std::string("sp ace\\\\"), std::string("\\\"x\\\""), std::string("*.exe")}) {
    ChildHandles child = launch_or_fail(arg);
    ASSERT_TRUE(child.stderr_read.valid());
    EXPECT_EQ(read_to_end(child.stderr_read.get()), "argument: " + arg + "\n") << arg;
    EXPECT_EQ(wait_for_exit(child.process), 0U);
  }
}

TEST(LaunchChild, EndOfStreamComesWhenTheChildEnds) {
  ChildHandles child = launch_or_fail("--stderr a\\nb --stdout not-captured");
  // One argument: the child sees it as a single unknown word.
  EXPECT_EQ(read_to_end(child.stderr_read.get()), "argument: --stderr a\\nb --stdout not-captured\n");
  EXPECT_EQ(wait_for_exit(child.process), 0U);
  // The read end stays at end of stream.
  std::vector<std::byte> buffer(16);
  ReadResult again = read_some(child.stderr_read.get(), buffer);
  EXPECT_EQ(again.bytes, 0U);
  EXPECT_FALSE(again.failed);
}

TEST(LaunchChild, AGrandchildHoldingStderrKeepsTheStreamOpenUntilItEnds) {
  // The grandchild inherits the child's standard error and writes to it after
  // the child has ended: the stream ends with the last writer, not the child.
  ChildHandles child = launch_or_fail("actions:--spawn-sleeper 300 --stderr parent\\n --sleep 100");
  EXPECT_EQ(read_to_end(child.stderr_read.get()), "parent\nsleeper done\n");
  EXPECT_EQ(wait_for_exit(child.process), 0U);
}

TEST(LaunchChild, TerminateGivesExitCodeOneAndEndsTheStream) {
  ChildHandles child = launch_or_fail("--sleep=600000");
  ASSERT_TRUE(child.process.valid());
  terminate_and_wait(child.process.get());
  DWORD code = 0;
  ASSERT_TRUE(::GetExitCodeProcess(as_handle(child.process), &code));
  EXPECT_EQ(code, 1U);
  EXPECT_EQ(read_to_end(child.stderr_read.get()), "");
  // Terminating an ended process changes nothing and does not hang.
  terminate_and_wait(child.process.get());
}

// Standard input and output are the null device, whatever this process has:
// real handles, never invalid ones, and never this process's own.
TEST(LaunchChild, StandardInputAndOutputAreTheNullDevice) {
  ChildHandles child = launch_or_fail("--sleep=600000");
  ASSERT_TRUE(child.process.valid());
  const ChildParameters given = settled_parameters_of(as_handle(child.process));
  for (const UniqueHandle* handle : {&given.input, &given.output}) {
    ASSERT_TRUE(handle->valid()) << "the child has no real handle";
    EXPECT_EQ(::GetFileType(as_handle(*handle)), DWORD{FILE_TYPE_CHAR});
  }
  // The launch has returned and its job is gone: the child runs on.
  EXPECT_EQ(::WaitForSingleObject(as_handle(child.process), 100), DWORD{WAIT_TIMEOUT});
  terminate_and_wait(child.process.get());
}

// One argument must stay one for a child that reads its command line in the
// ANSI code page, where best fit turns these into '"', ' ' and '\'.
TEST(LaunchChild, RefusesAnArgumentTheCodePageWouldChange) {
  if (::GetACP() == CP_UTF8) GTEST_SKIP() << "the ANSI code page is UTF-8 here: every argument survives it";
  std::optional<CheckedFile> program = open_checked_file(ZELVORA_HELPER_CHILD);
  ASSERT_TRUE(program.has_value());
  int refused = 0;
  for (const std::string& arg : {std::string("x\uFF02 --stderr \uFF02INJECTED"), std::string("two\u3000words"),
                                 std::string("back\uFF3Cslash")}) {
    if (win32::survives_code_page(win32::to_utf16(arg).value(), ::GetACP())) continue;  // a code page that holds it
    auto result = launch_child(*program, arg);
    ASSERT_TRUE(std::holds_alternative<LaunchError>(result)) << arg;
    EXPECT_EQ(std::get<LaunchError>(result).reason, LaunchError::Reason::not_in_code_page) << arg;
    ++refused;
  }
  if (refused == 0) GTEST_SKIP() << "the ANSI code page " << ::GetACP() << " holds all of these characters";
}

TEST(LaunchChild, RefusesANulInTheArgument) {
  std::optional<CheckedFile> program = open_checked_file(ZELVORA_HELPER_CHILD);
  ASSERT_TRUE(program.has_value());
  auto result = launch_child(*program, std::string("a\0b", 3));
  ASSERT_TRUE(std::holds_alternative<LaunchError>(result));
  EXPECT_EQ(std::get<LaunchError>(result).reason, LaunchError::Reason::nul_in_argument);
}

using LaunchChildFiles = test::TempDirTest;

// What CreateProcessW loaded is compared with the checked file before the
// child runs: here the path names another copy than the file held, as after
// a swap along the path between the check and the launch.
TEST_F(LaunchChildFiles, RunsNothingButTheCheckedFile) {
  const fs::path held = dir_ / "held.exe";
  const fs::path swapped_in = dir_ / "swapped-in.exe";
  fs::copy_file(ZELVORA_HELPER_CHILD, held);
  fs::copy_file(ZELVORA_HELPER_CHILD, swapped_in);
  std::optional<CheckedFile> program = open_checked_file(held.string());
  ASSERT_TRUE(program.has_value());
  program->full_path = swapped_in.string();

  auto result = launch_child(*program, "actions:--stderr ran");
  ASSERT_TRUE(std::holds_alternative<LaunchError>(result)) << "the swapped-in file ran";
  EXPECT_EQ(std::get<LaunchError>(result).reason, LaunchError::Reason::os_error);
  EXPECT_EQ(std::get<LaunchError>(result).os_error.code, DWORD{ERROR_FILE_INVALID});
  // The child was ended unrun: nothing holds the file any more.
  EXPECT_TRUE(::DeleteFileW(swapped_in.c_str()));
}

TEST_F(LaunchChildFiles, AFileThatIsNoProgramGivesTheSystemError) {
  const fs::path path = write_file("not-a-program.exe", "this is text, not a program");
  std::optional<CheckedFile> program = open_checked_file(path.string());
  ASSERT_TRUE(program.has_value());
  auto result = launch_child(*program, "x");
  ASSERT_TRUE(std::holds_alternative<LaunchError>(result));
  EXPECT_EQ(std::get<LaunchError>(result).reason, LaunchError::Reason::os_error);
  EXPECT_EQ(std::get<LaunchError>(result).os_error.code, DWORD{ERROR_BAD_EXE_FORMAT});
}

TEST_F(LaunchChildFiles, BatchFilesRunThroughCmdWithSafeArgumentsOnly) {
  const fs::path path = write_file("echo.bat", "@echo batch says %1>&2\r\n");
  std::optional<CheckedFile> program = open_checked_file(path.string());
  ASSERT_TRUE(program.has_value());

  auto refused = launch_child(*program, "a\" & echo injected");
  ASSERT_TRUE(std::holds_alternative<LaunchError>(refused));
  EXPECT_EQ(std::get<LaunchError>(refused).reason, LaunchError::Reason::unsafe_batch_argument);
  EXPECT_EQ(std::get<LaunchError>(launch_child(*program, "%PATH%")).reason, LaunchError::Reason::unsafe_batch_argument);

  auto launched = launch_child(*program, "x & y");
  ASSERT_TRUE(std::holds_alternative<ChildHandles>(launched));
  ChildHandles child = std::get<ChildHandles>(std::move(launched));
  EXPECT_EQ(read_to_end(child.stderr_read.get()), "batch says \"x & y\"\r\n");
  EXPECT_EQ(wait_for_exit(child.process), 0U);
}

TEST(LaunchChild, InheritsOnlyItsOwnHandles) {
  // An inheritable pipe end that the child was not given: if it leaked into
  // the child, the pipe would stay open after we close our end.
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inheritable, 0));
  UniqueHandle stray_read(win32::to_native(read_end));
  UniqueHandle stray_write(win32::to_native(write_end));

  ChildHandles child = launch_or_fail("--sleep=600000");
  ASSERT_TRUE(child.process.valid());
  stray_write.reset();
  DWORD available = 0;
  EXPECT_FALSE(::PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr))
      << "the child holds a handle it was not given";
  EXPECT_EQ(::GetLastError(), DWORD{ERROR_BROKEN_PIPE});
  terminate_and_wait(child.process.get());
}

}  // namespace
}  // namespace zelvora::platform
