// errno values rendered as "<strerror text> (os error N)".

#include <string.h>

#include <string>

#include "platform/platform.hpp"

namespace zelvora::platform {

std::string describe_os_error(OsError error) {
  char buffer[256];
  const int code = static_cast<int>(error.code);
  // GNU strerror_r returns the message, which may or may not be in buffer.
  std::string message = ::strerror_r(code, buffer, sizeof buffer);
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n' || message.back() == '\r' ||
                              message.back() == '\t')) {
    message.pop_back();
  }
  return message + " (os error " + std::to_string(error.code) + ")";
}

}  // namespace zelvora::platform
