#pragma once
// Handles and OS errors: the one owner of every OS handle, and an OS error
// code kept with its number until a client reads it.
//
// Thread safety: UniqueOsObject is a value with one owner; the free
// functions may be called from any thread at any time.

#include <cstdint>
#include <string>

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

// An OS error code kept with its number: errno on Linux, GetLastError() or
// WSAGetLastError() on Windows. Captured right after the failing call.
struct OsError {
  std::uint32_t code = 0;
};

// The system's message for the code, trailing white space removed. When the
// system has none, the backend's fallback text (Windows: "OS Error <code>
// (FormatMessageW() returned error <its own error>)", or "... returned
// invalid UTF-16)").
std::string system_message(OsError error);

// "<system_message> (os error <code>)": the text a client reads.
std::string describe_os_error(OsError error);

}  // namespace zelvora::platform
