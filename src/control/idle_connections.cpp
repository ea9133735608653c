// The list of waiting connections.
// Thread safety: see idle_connections.hpp.

#include "control/idle_connections.hpp"

#include <utility>

#include <boost/asio/post.hpp>

namespace zelvora::control {

IdleConnections::Registration::Registration(IdleConnections& list, boost::asio::any_io_executor executor,
                                            std::weak_ptr<IdleConnection> connection)
    : list_(list) {
  std::lock_guard lock(list_.mutex_);
  entry_ = list_.waiting_.insert(list_.waiting_.end(), Entry{std::move(executor), std::move(connection)});
}

IdleConnections::Registration::~Registration() {
  std::lock_guard lock(list_.mutex_);
  list_.waiting_.erase(entry_);
}

bool IdleConnections::close_longest_waiting(std::function<void()> then) {
  std::lock_guard lock(mutex_);
  for (Entry& entry : waiting_) {
    if (entry.closing) continue;  // already asked
    entry.closing = true;
    boost::asio::post(entry.executor, [connection = entry.connection, then = std::move(then)] {
      if (const auto waiting = connection.lock()) waiting->close_if_idle();
      then();
    });
    return true;
  }
  return false;
}

}  // namespace zelvora::control
