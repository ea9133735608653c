// errno values: the strerror text.

#include <string.h>

#include <string>

#include "platform/handle.hpp"

namespace zelvora::platform {

std::string system_message(OsError error) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not be in buffer.
  std::string message = ::strerror_r(static_cast<int>(error.code), buffer, sizeof buffer);
  while (!message.empty() &&
         (message.back() == ' ' || message.back() == '\n' || message.back() == '\r' || message.back() == '\t')) {
    message.pop_back();
  }
  return message;
}

}  // namespace zelvora::platform
