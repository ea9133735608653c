// Child launch with CreateProcessW: the checked file's real path (no search,
// no added extension), its one argument, standard error on a new pipe,
// standard input and output on the null device, CREATE_UNICODE_ENVIRONMENT.
//
// The checked file was hashed through a handle that kept no one out. For the
// launch alone a handle that shares reading only keeps writers out, and the
// file's version (identity, size, write and change times) must still be the
// one taken before the hash: else it was written meanwhile and is not run.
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
// location is what keeps it unchanged. While suspended, the child sits in a
// job that ends it when its last handle closes, which the end of this
// process does too: a launch cut short never leaves a suspended child. The
// job lets go of that rule before the child runs, so a running child outlives
// the service, whether it stops or fails: nothing else that ends with this
// process ends the child (its standard-error pipe only fails its writes,
// with ERROR_NO_DATA). The job stays with the child's handles: whatever the
// child starts joins it (breaking away is not allowed), so a stop ends them
// all (end_child_and_wait).

#include <windows.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/win32/command_line.hpp"
#include "platform/win32/file_version.hpp"
#include "platform/win32/process_image.hpp"
#include "platform/win32/win32_text.hpp"

namespace zelvora::platform {
namespace {

LaunchError last_error() { return LaunchError{LaunchError::Reason::os_error, OsError{::GetLastError()}}; }
LaunchError refusal(LaunchError::Reason reason) { return LaunchError{reason, {}}; }

// Whether the image of the (suspended) process is the file behind `checked`.
bool runs_checked_image(HANDLE process, NativeHandle checked) {
  const std::optional<FileIdentity> running = win32::image_identity_of(process);
  return running && running == identify_file(checked);
}

// The null device, for the child's standard input and output: a real handle,
// so that a child that reads or writes them gets end of file or a sink,
// never an invalid handle. Inheritable; only the handle list lets it go.
UniqueHandle open_null_device() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return UniqueHandle(
      win32::to_native(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inheritable, OPEN_EXISTING, 0, nullptr)));
}

// A job that ends its processes when its last handle closes.
UniqueHandle open_kill_on_close_job() {
  UniqueHandle job(win32::to_native(::CreateJobObjectW(nullptr, nullptr)));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(win32::to_handle(job.get()), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return UniqueHandle{};
  }
  return job;
}

// A child created suspended: ended unless it is let go to run.
class SuspendedChild {
 public:
  explicit SuspendedChild(const PROCESS_INFORMATION& info)
      : process_(win32::to_native(info.hProcess)), thread_(win32::to_native(info.hThread)) {}
  ~SuspendedChild() {
    if (process_) terminate_and_wait(process_.get());
  }
  SuspendedChild(const SuspendedChild&) = delete;
  SuspendedChild& operator=(const SuspendedChild&) = delete;

  HANDLE process() const noexcept { return win32::to_handle(process_.get()); }
  HANDLE thread() const noexcept { return win32::to_handle(thread_.get()); }
  // The handles, once the child runs.
  std::pair<UniqueHandle, UniqueHandle> release() noexcept { return {std::move(process_), std::move(thread_)}; }

 private:
  UniqueHandle process_;
  UniqueHandle thread_;
};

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
  // One argument stays one, also for a child that reads its command line in
  // the ANSI code page.
  const UINT ansi = ::GetACP();
  if (!win32::survives_code_page(*wide_arg, ansi) || !win32::survives_code_page(*wide_program, ansi)) {
    return refusal(LaunchError::Reason::not_in_code_page);
  }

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

  const UniqueHandle null_device = open_null_device();
  if (!null_device) return last_error();
  const HANDLE null_handle = win32::to_handle(null_device.get());
  std::vector<HANDLE> inherited{write_end, null_handle};

  UniqueHandle job = open_kill_on_close_job();
  if (!job) return last_error();
  HANDLE job_handle = win32::to_handle(job.get());

  AttributeList attributes(2);
  if (attributes.get() == nullptr) return last_error();
  if (!::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return last_error();
  }
  // Born in the job where the system can (Windows 10 and later); elsewhere
  // it joins right after its creation, below.
  ::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job_handle, sizeof job_handle,
                              nullptr, nullptr);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_handle;
  startup.StartupInfo.hStdOutput = null_handle;
  startup.StartupInfo.hStdError = write_end;
  startup.lpAttributeList = attributes.get();

  // Writers are kept out from here until the launch has returned, and the
  // file must be the version that was hashed. A writer that holds the file
  // open now makes this fail with a sharing violation.
  const UniqueHandle held(
      win32::to_native(::ReOpenFile(win32::to_handle(program.file.get()), GENERIC_READ, FILE_SHARE_READ, 0)));
  if (!held) return last_error();
  if (!program.version || win32::version_of(win32::to_handle(held.get())) != program.version) {
    return refusal(LaunchError::Reason::changed_after_check);
  }

  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr, nullptr,
                        &startup.StartupInfo, &info)) {
    return last_error();
  }
  SuspendedChild child(info);
  // The child holds its own write end now; ours must go, or the pipe never
  // reports end of stream.
  stderr_write.reset();
  // Where the system ignored the job list, the child joins the job now.
  BOOL in_job = FALSE;
  if ((!::IsProcessInJob(child.process(), job_handle, &in_job) || !in_job) &&
      !::AssignProcessToJobObject(job_handle, child.process())) {
    return last_error();
  }
  if (!batch && !runs_checked_image(child.process(), program.file.get())) {
    return LaunchError{LaunchError::Reason::os_error, OsError{ERROR_FILE_INVALID}};
  }
  // Running first, then free of the job's rule: an end of this process in
  // between ends a child that has just begun, never leaves one suspended.
  if (::ResumeThread(child.thread()) == static_cast<DWORD>(-1)) return last_error();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION no_limits{};
  if (!::SetInformationJobObject(job_handle, JobObjectExtendedLimitInformation, &no_limits, sizeof no_limits)) {
    return last_error();
  }
  auto [process, thread] = child.release();
  return ChildHandles{std::move(process), std::move(thread), std::move(stderr_read), std::move(job)};
}

}  // namespace zelvora::platform
