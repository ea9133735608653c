// The image file of a process (see process_image.hpp).
// Thread safety: stateless.

#include "platform/win32/process_image.hpp"

#include <string>

#include "platform/handle.hpp"
#include "platform/win32/win32_text.hpp"

namespace zelvora::platform::win32 {

// Asks the system for the image path of a process, growing the buffer until it fits, then opens
// that file and returns its identity.
std::optional<FileIdentity> image_identity_of(HANDLE process) {
  std::wstring image(MAX_PATH, L'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(image.size());
    if (::QueryFullProcessImageNameW(process, 0, image.data(), &size)) {
      image.resize(size);
      break;
    }
    // Doubling from 260 makes 33280 the last size tried; any other error ends the search at once.
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || image.size() >= 32768) return std::nullopt;
    image.resize(image.size() * 2);
  }
  // Sharing everything keeps this handle from blocking others that write, rename or delete the
  // image.
  const UniqueHandle file(to_native(
      ::CreateFileW(image.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr)));
  if (!file) return std::nullopt;
  return identify_file(file.get());
}

}  // namespace zelvora::platform::win32
