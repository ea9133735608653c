#pragma once
// The connections that wait for their client with nothing in progress (a
// silent new connection, an HTTP/1 keep-alive between requests, an HTTP/2
// connection without streams), longest-waiting first. When accepting fails
// for lack of descriptors, the longest-waiting are closed to make room.
// A connection's place is held in the connection itself (a Registration),
// so waiting costs no allocation: every idle connection has one.
//
// Thread safety: every member may be called from any thread (one mutex). A
// connection is closed on its own executor, never from the caller's thread.

#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

namespace zelvora::control {

// What the list can ask of a waiting connection.
class IdleConnection {
 public:
  // Closes the connection if it is still waiting. Runs on its executor.
  virtual void close_if_idle() = 0;
  // The executor every step of the connection runs on. Called with the
  // list's mutex held, from any thread, while the connection is alive.
  virtual boost::asio::any_io_executor executor() = 0;

 protected:
  virtual ~IdleConnection() = default;
};

class IdleConnections {
 public:
  // A connection's place in the list while it waits; leaves it when destroyed.
  class Registration {
   public:
    Registration(IdleConnections& list, std::weak_ptr<IdleConnection> connection);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    friend class IdleConnections;
    IdleConnections& list_;
    std::weak_ptr<IdleConnection> connection_;
    Registration* previous_ = nullptr;  // guarded by the list's mutex
    Registration* next_ = nullptr;      // guarded by the list's mutex
    bool closing_ = false;              // guarded by the list's mutex; asked to close already
  };

  IdleConnections() = default;
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // Closes the connection that has waited longest, on its executor, then
  // runs `then` there. False when no connection waits (nothing happens).
  bool close_longest_waiting(std::function<void()> then);

 private:
  std::mutex mutex_;
  Registration* first_ = nullptr;  // guarded by mutex_; the longest-waiting
  Registration* last_ = nullptr;   // guarded by mutex_
};

}  // namespace zelvora::control
