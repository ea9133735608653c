// The list of waiting connections.
// Thread safety: see idle_connections.hpp.

#include "control/idle_connections.hpp"

#include <utility>

#include <boost/asio/post.hpp>

namespace zelvora::control {

IdleConnections::Registration::Registration(IdleConnections& list, std::weak_ptr<IdleConnection> connection)
    : list_(list), connection_(std::move(connection)) {
  std::lock_guard lock(list_.mutex_);
  previous_ = list_.last_;
  (previous_ != nullptr ? previous_->next_ : list_.first_) = this;
  list_.last_ = this;
}

IdleConnections::Registration::~Registration() {
  std::lock_guard lock(list_.mutex_);
  (previous_ != nullptr ? previous_->next_ : list_.first_) = next_;
  (next_ != nullptr ? next_->previous_ : list_.last_) = previous_;
}

bool IdleConnections::close_longest_waiting(std::function<void()> then) {
  std::shared_ptr<IdleConnection> connection;  // let go after the mutex: it may be the last owner
  std::lock_guard lock(mutex_);
  for (Registration* entry = first_; entry != nullptr; entry = entry->next_) {
    if (entry->closing_) continue;  // already asked
    // One that is ending already frees its descriptor by itself.
    connection = entry->connection_.lock();
    if (!connection) continue;
    entry->closing_ = true;
    // The task holds the connection, so its last owner may be the task,
    // which ends on the connection's executor.
    boost::asio::post(connection->executor(), [connection, then = std::move(then)] {
      connection->close_if_idle();
      then();
    });
    return true;
  }
  return false;
}

}  // namespace zelvora::control
