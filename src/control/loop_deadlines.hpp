#pragma once
// The request deadlines of one event loop. Every connection of the loop that
// waits for the rest of a request has its deadline in one list, earliest
// first, and one coarse timer per loop (second granularity) tells those past
// theirs. The timer is armed only while the list has entries (an idle loop
// has none, and wakes for nothing) and is never re-armed per request: a
// connection enters the list only when it has to wait for more bytes, so a
// request that arrives whole in one read costs no list entry and no timer
// call.
//
// Thread safety: one mutex guards the list, so the connections on strands of
// an io_context that several threads run may share it (a loop of its own,
// run by one thread, never contends). A Deadline is used on its
// connection's executor only, and its owner is told there.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zelvora::control {

using DeadlineClock = std::chrono::steady_clock;

// Who a Deadline tells that it has passed.
class DeadlineOwner {
 public:
  // The deadline has passed and was not set again since. Runs on executor().
  virtual void deadline_passed() = 0;
  // The executor every step of the owner runs on. Called with the list's
  // mutex held, from the loop's timer, while the owner is alive.
  virtual boost::asio::any_io_executor executor() = 0;

 protected:
  virtual ~DeadlineOwner() = default;
};

class LoopDeadlines;

// One connection's deadline, at most one at a time. Every connection holds
// one for its life: it keeps no executor of its own, its owner has one.
class Deadline {
 public:
  // The list is the one of `executor`'s execution context (its loop).
  explicit Deadline(const boost::asio::any_io_executor& executor);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Who is told (on its executor); call before the first set().
  void bind(std::weak_ptr<DeadlineOwner> owner) { owner_ = std::move(owner); }
  // Enters the list (or moves in it) to be told at `at`, to the second.
  void set(DeadlineClock::time_point at);
  // Leaves the list: nobody is told.
  void clear();
  bool is_set() const noexcept { return linked_.load(std::memory_order_relaxed); }

 private:
  friend class LoopDeadlines;
  LoopDeadlines& list_;
  std::weak_ptr<DeadlineOwner> owner_;
  DeadlineClock::time_point at_;
  unsigned generation_ = 0;  // counts set(), so a stale expiry is told apart
  Deadline* previous_ = nullptr;
  Deadline* next_ = nullptr;
  std::atomic<bool> linked_ = false;  // written under the list's mutex
};

// The list and timer of one execution context (an Asio service: one per
// io_context, made on first use).
class LoopDeadlines : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;  // NOLINT: Asio finds services by this member

  explicit LoopDeadlines(boost::asio::execution_context& context) : service(context) {}

 private:
  friend class Deadline;

  void insert(Deadline& deadline);
  void remove(Deadline& deadline);
  void arm();  // mutex_ held
  void on_tick();
  void shutdown() override;

  std::mutex mutex_;
  Deadline* first_ = nullptr;  // guarded by mutex_; the earliest first
  Deadline* last_ = nullptr;
  std::optional<boost::asio::steady_timer> timer_;  // made with the first entry's owner's executor
  std::optional<DeadlineClock::time_point> armed_for_;
  bool shut_down_ = false;
};

}  // namespace zelvora::control
