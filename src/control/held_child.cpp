// The service host's way to the held child (rules in held_child.hpp).
// Thread safety: see held_child.hpp.

#include "control/held_child.hpp"

#include "hub/hub.hpp"

namespace zelvora::control {

void keep_held_child_with(std::shared_ptr<ChildKeeper> keeper) {
  Hub::instance().keep_children_with(std::move(keeper));
}

bool take_back_held_child(const ChildRecord& record, platform::UniqueHandle process,
                          platform::UniqueHandle stderr_read) {
  return Hub::instance().adopt(record, std::move(process), std::move(stderr_read));
}

}  // namespace zelvora::control
