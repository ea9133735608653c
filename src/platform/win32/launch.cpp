// Child launch with CreateProcessW: the checked file's full path (no search,
// no added extension), its one argument, standard error on a new pipe,
// standard input and output inherited, CREATE_UNICODE_ENVIRONMENT.
//
// Only the handles meant for the child are inherited: they are listed in
// PROC_THREAD_ATTRIBUTE_HANDLE_LIST, so an inheritable handle that another
// thread creates meanwhile cannot leak into the child.
//
// CreateProcessW opens the program again by its path. So the child is
// created suspended, and it runs only when the image Windows loaded is the
// very file the check holds (same volume serial number and file index):
// whatever was swapped in along the path in between is ended unrun. A batch
// file runs in the system's cmd.exe, which reads the script by its path; its
// location is what keeps it unchanged.

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/win32/command_line.hpp"
#include "platform/win32/win32_text.hpp"

namespace zelvora::platform {
namespace {

LaunchError last_error() { return LaunchError{LaunchError::Reason::os_error, OsError{::GetLastError()}}; }
LaunchError refusal(LaunchError::Reason reason) { return LaunchError{reason, {}}; }

// Whether the image of the (suspended) process is the file behind `checked`.
bool runs_checked_image(HANDLE process, NativeHandle checked) {
  std::wstring image(MAX_PATH, L'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(image.size());
    if (::QueryFullProcessImageNameW(process, 0, image.data(), &size)) {
      image.resize(size);
      break;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || image.size() >= 32768) return false;
    image.resize(image.size() * 2);
  }
  const UniqueHandle loaded(win32::to_native(
      ::CreateFileW(image.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr)));
  if (!loaded) return false;
  const std::optional<FileIdentity> running = identify_file(loaded.get());
  return running && running == identify_file(checked);
}

// An inheritable duplicate of one of this process's standard handles, so the
// process's own handle keeps its flags. An absent handle stays absent.
struct InheritedStdHandle {
  HANDLE value = nullptr;
  UniqueHandle owner;
};

bool duplicate_std_handle(DWORD which, InheritedStdHandle& out) {
  const HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    out.value = handle;
    return true;
  }
  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &duplicate, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return false;
  }
  out.owner.reset(win32::to_native(duplicate));
  out.value = duplicate;
  return true;
}

class AttributeList {
 public:
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    storage_ = std::make_unique<std::byte[]>(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!::InitializeProcThreadAttributeList(list_, count, 0, &size)) list_ = nullptr;
  }
  ~AttributeList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept { return list_; }

 private:
  std::unique_ptr<std::byte[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

std::variant<ChildHandles, LaunchError> launch_child(const CheckedFile& program, std::string_view arg) {
  if (arg.find('\0') != std::string_view::npos) return refusal(LaunchError::Reason::nul_in_argument);
  std::optional<std::wstring> wide_program = win32::to_utf16(program.full_path);
  std::optional<std::wstring> wide_arg = win32::to_utf16(arg);
  // Text inside the service is UTF-8; what is not cannot be passed on.
  if (!wide_program || !wide_arg)
    return LaunchError{LaunchError::Reason::os_error, OsError{ERROR_NO_UNICODE_TRANSLATION}};
  if (wide_program->find(L'\0') != std::wstring::npos) return refusal(LaunchError::Reason::nul_in_argument);

  std::wstring application = *wide_program;
  std::wstring command_line;
  const bool batch = win32::is_batch_file(*wide_program);
  if (batch) {
    std::optional<std::wstring> line = win32::batch_command_line(*wide_program, *wide_arg);
    if (!line) return refusal(LaunchError::Reason::unsafe_batch_argument);
    command_line = *std::move(line);
    std::wstring system_dir(MAX_PATH, L'\0');
    const UINT length = ::GetSystemDirectoryW(system_dir.data(), MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return last_error();
    system_dir.resize(length);
    application = system_dir + L"\\cmd.exe";
  } else {
    command_line = win32::program_command_line(*wide_program, *wide_arg);
  }

  // The pipe is created uninheritable; only the child's end is then marked
  // inheritable, and only the handle list decides where it goes.
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, static_cast<DWORD>(STDERR_PIPE_BYTES))) return last_error();
  UniqueHandle stderr_read(win32::to_native(read_end));
  UniqueHandle stderr_write(win32::to_native(write_end));
  if (!::SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return last_error();

  InheritedStdHandle std_input;
  InheritedStdHandle std_output;
  if (!duplicate_std_handle(STD_INPUT_HANDLE, std_input) || !duplicate_std_handle(STD_OUTPUT_HANDLE, std_output)) {
    return last_error();
  }
  std::vector<HANDLE> inherited{write_end};
  if (std_input.owner) inherited.push_back(std_input.value);
  if (std_output.owner && std_output.value != std_input.value) inherited.push_back(std_output.value);

  AttributeList attributes(1);
  if (attributes.get() == nullptr) return last_error();
  if (!::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return last_error();
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = std_input.value;
  startup.StartupInfo.hStdOutput = std_output.value;
  startup.StartupInfo.hStdError = write_end;
  startup.lpAttributeList = attributes.get();

  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr, nullptr,
                        &startup.StartupInfo, &info)) {
    return last_error();
  }
  UniqueHandle process(win32::to_native(info.hProcess));
  UniqueHandle thread(win32::to_native(info.hThread));
  // The child holds its own write end now; ours must go, or the pipe never
  // reports end of stream.
  stderr_write.reset();
  if (!batch && !runs_checked_image(info.hProcess, program.file.get())) {
    terminate_and_wait(process.get());
    return LaunchError{LaunchError::Reason::os_error, OsError{ERROR_FILE_INVALID}};
  }
  if (::ResumeThread(info.hThread) == static_cast<DWORD>(-1)) {
    const LaunchError error = last_error();
    terminate_and_wait(process.get());
    return error;
  }
  return ChildHandles{std::move(process), std::move(thread), std::move(stderr_read)};
}

}  // namespace zelvora::platform
