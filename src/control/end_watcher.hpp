#pragma once
// The hub's watch on its children's ends, on the server's event loop: no
// thread per child, and no wake-up while nothing ends.
//
// Thread safety: the watcher may be called from any thread; the hub's
// callback runs on the executor.

#include <boost/asio/any_io_executor.hpp>

#include "hub/hub.hpp"

namespace zelvora::control {

// Watches each child handed to it with platform::watch_for_end on
// `executor`. When the hub's child lock is taken at that moment, the hub is
// asked again after END_RETRY_DELAY, until it has answered.
EndWatcher make_end_watcher(const boost::asio::any_io_executor& executor);

}  // namespace zelvora::control
