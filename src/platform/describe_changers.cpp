// Who can change a file, in one phrase.
// Thread safety: stateless.

#include "platform/trusted_location.hpp"

namespace zelvora::platform {

std::string describe_changers(const std::vector<Changer>& changers) {
  std::string text;
  for (std::size_t index = 0; index < changers.size(); ++index) {
    if (index > 0) text += index + 1 == changers.size() ? " and " : ", ";
    text += describe_changer(changers[index]);
  }
  return text;
}

}  // namespace zelvora::platform
