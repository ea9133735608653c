#pragma once
// The connections that wait for their client with nothing in progress (a
// silent new connection, an HTTP/1 keep-alive between requests, an HTTP/2
// connection without streams), longest-waiting first. When accepting fails
// for lack of descriptors, the longest-waiting are closed to make room.
//
// Thread safety: every member may be called from any thread (one mutex). A
// connection is closed on its own executor, never from the caller's thread.

#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

namespace zelvora::control {

// What the list can ask of a waiting connection.
class IdleConnection {
 public:
  // Closes the connection if it is still waiting. Runs on its executor.
  virtual void close_if_idle() = 0;

 protected:
  virtual ~IdleConnection() = default;
};

class IdleConnections {
 private:
  struct Entry {
    boost::asio::any_io_executor executor;
    std::weak_ptr<IdleConnection> connection;
    bool closing = false;
  };

 public:
  // A connection's place in the list while it waits; leaves it when destroyed.
  class Registration {
   public:
    Registration(IdleConnections& list, boost::asio::any_io_executor executor,
                 std::weak_ptr<IdleConnection> connection);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    IdleConnections& list_;
    std::list<Entry>::iterator entry_;
  };

  // Closes the connection that has waited longest, on its executor, then
  // runs `then` there. False when no connection waits (nothing happens).
  bool close_longest_waiting(std::function<void()> then);

 private:
  std::mutex mutex_;
  std::list<Entry> waiting_;  // guarded by mutex_; the longest-waiting first
};

}  // namespace zelvora::control
