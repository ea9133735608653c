#pragma once
// The operating-system seam. Everything above it (hub, control API, service
// host) is portable; each backend (posix/, win32/) implements this header and
// the build compiles exactly one of them.
//
// Thread safety: every function may be called from any thread at any time.
// Ownership: every OS handle lives in exactly one UniqueHandle.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace zelvora::platform {

// A POSIX file descriptor or a Win32 HANDLE, widened to one integer type.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle INVALID_NATIVE_HANDLE = -1;

// Closes a handle of this backend's kind. Errors are ignored: nothing can be
// done about a failed close.
void close_native_handle(NativeHandle handle) noexcept;

// Sole owner of one OS object, closed by `Close`; -1 is the invalid value of
// every kind. Move assignment closes the object it replaces.
template <void (*Close)(std::intptr_t) noexcept>
class UniqueOsObject {
 public:
  UniqueOsObject() noexcept = default;
  explicit UniqueOsObject(std::intptr_t native) noexcept : native_(native) {}
  UniqueOsObject(UniqueOsObject&& other) noexcept : native_(other.release()) {}
  UniqueOsObject& operator=(UniqueOsObject&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueOsObject(const UniqueOsObject&) = delete;
  UniqueOsObject& operator=(const UniqueOsObject&) = delete;
  ~UniqueOsObject() { reset(); }

  std::intptr_t get() const noexcept { return native_; }
  bool valid() const noexcept { return native_ != -1; }
  explicit operator bool() const noexcept { return valid(); }

  std::intptr_t release() noexcept {
    const std::intptr_t native = native_;
    native_ = -1;
    return native;
  }
  void reset(std::intptr_t native = -1) noexcept {
    const std::intptr_t old = native_;
    native_ = native;
    if (old != -1) Close(old);
  }

 private:
  std::intptr_t native_ = -1;
};

// Sole owner of one OS handle.
using UniqueHandle = UniqueOsObject<close_native_handle>;

// An OS error code kept with its number: errno on POSIX, GetLastError() or
// WSAGetLastError() on Windows. Captured right after the failing call.
struct OsError {
  std::uint32_t code = 0;
};

// "<the system's message> (os error <code>)", trailing white space removed
// from the message; the backend's fallback text when the system has none.
std::string describe_os_error(OsError error);

// SHA-256 (FIPS 180-4) through the platform's crypto library.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::byte> bytes);
  std::array<std::uint8_t, 32> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A file opened for the launch check: read-only, shielded from writers,
// replacement and deletion for as long as it is held (as far as the OS
// allows), and the very file that launch_child runs.
struct CheckedFile {
  UniqueHandle file;
  std::string full_path;  // UTF-8; `path` made full against the current directory
  // The SHA-256 of the content, filled in by the launch check once it has
  // hashed the file. A backend that must run a copy instead of the file
  // itself verifies the copy against it.
  std::array<std::uint8_t, 32> sha256{};
};

// Opens `path` (UTF-8, made full against the current directory) for the
// launch check. nullopt when it cannot be opened, is not a regular file, or is
// open for writing elsewhere; the reason is discarded by design.
std::optional<CheckedFile> open_checked_file(std::string_view path);

// One synchronous read of at most buffer.size() bytes from a file or pipe.
// 0 bytes means end of file or end of stream (a broken pipe counts as end).
struct ReadResult {
  std::size_t bytes = 0;
  bool failed = false;
};
ReadResult read_some(NativeHandle handle, std::span<std::byte> buffer);

// The handles of one launched child. `process` identifies it for termination
// and waiting (a pidfd on Linux, a process HANDLE on Windows); `thread` is the
// primary thread (Windows only, held to be closed); `stderr_read` is the read
// end of its standard-error pipe.
struct ChildHandles {
  UniqueHandle process;
  UniqueHandle thread;
  UniqueHandle stderr_read;
};

// Launches the checked file with `arg` as its only argument, standard error
// on a new pipe, everything else inherited, and no other handle of this
// process. On failure, the text a client reads.
std::variant<ChildHandles, std::string> launch_child(const CheckedFile& program,
                                                     std::string_view arg);

// Terminates the child with exit code 1 (SIGKILL on POSIX) and waits for its
// end without a time limit. Failures (already ended, already reaped) are ignored.
void terminate_and_wait(NativeHandle process) noexcept;

// Number of logical processors, at least 1.
unsigned logical_processor_count() noexcept;

// Runs `work` below normal priority (nice 10 on Linux, THREAD_PRIORITY_BELOW_NORMAL
// on Windows) and returns when it is done, rethrowing what it threw: for
// long work that must give way to the control server. The caller's priority
// is as before afterwards, so what it launches next runs at normal priority.
// When the priority cannot be lowered, `work` runs at the caller's.
void run_at_low_priority(const std::function<void()>& work);

// ---------------------------------------------------------------------------
// Control listener: the loopback TCP listener and the connections it accepts.
//
// Sockets are kept apart from UniqueHandle because Windows closes them with
// closesocket, not CloseHandle. A socket handed to the I/O runtime (Asio) is
// released from its UniqueSocket first; the runtime then owns and closes it.
// ---------------------------------------------------------------------------

// A POSIX socket descriptor or a Winsock SOCKET, widened like NativeHandle.
using NativeSocket = std::intptr_t;
inline constexpr NativeSocket INVALID_NATIVE_SOCKET = -1;

// Closes a socket of this backend's kind (close / closesocket); errors ignored.
void close_native_socket(NativeSocket socket) noexcept;

// Sole owner of one socket.
using UniqueSocket = UniqueOsObject<close_native_socket>;

// Opens a TCP listener on 127.0.0.1:`port` (0: any free port), IPv4 only:
// created not inheritable by child processes (SOCK_CLOEXEC; on Windows
// WSASocketW with WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT, and when
// that fails with WSAEPROTOTYPE or WSAEINVAL, WSA_FLAG_OVERLAPPED alone
// followed by SetHandleInformation clearing HANDLE_FLAG_INHERIT), bound,
// listening with `backlog`, non-blocking. Windows sets no address-reuse
// option (its SO_REUSEADDR would let another socket take the port). POSIX
// sets SO_REUSEADDR, which there only allows binding while old connections
// of the port sit in TIME_WAIT (a restart right after serving), never a
// second listener.
// Windows: WSAStartup(2.2) is done once per process before the first socket;
// its failure ends the process. On failure the socket is closed and the error
// of the failing call is returned.
std::variant<UniqueSocket, OsError> open_loopback_listener(std::uint16_t port, int backlog);

// What one non-blocking accept on a listener gave.
enum class AcceptOutcome {
  accepted,            // `connection` holds the new socket
  would_block,         // nothing pending: wait for readiness again
  connection_dropped,  // the pending connection failed (reset, aborted, refused): accept again at once
  failed,              // anything else (out of descriptors, memory, ...): `error` says what
};
struct AcceptResult {
  AcceptOutcome outcome = AcceptOutcome::would_block;
  UniqueSocket connection;
  OsError error;
};

// Accepts one pending connection on a non-blocking listener, after the I/O
// runtime reported it readable. The new socket is not inheritable by child
// processes and is non-blocking (accept4 with SOCK_CLOEXEC | SOCK_NONBLOCK;
// on Windows accept, then SetHandleInformation and ioctlsocket FIONBIO).
// Interrupted calls are retried inside.
AcceptResult accept_connection(NativeSocket listener) noexcept;

// Raises this process's soft limit on open files (descriptors) to its hard
// limit so that thousands of connections can be held. Best effort: failures
// are ignored. No-op where no such limit exists (Windows).
void raise_open_file_limit() noexcept;

}  // namespace zelvora::platform
