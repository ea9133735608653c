// The request deadlines of one event loop.
// Thread safety: see loop_deadlines.hpp.

#include "control/loop_deadlines.hpp"

#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

namespace zelvora::control {
namespace {

// The timer fires on whole seconds of the clock: deadlines that fall in the
// same second share one wakeup, and none is told more than a second late.
DeadlineClock::time_point next_whole_second(DeadlineClock::time_point at) {
  const auto rounded = std::chrono::ceil<std::chrono::seconds>(at.time_since_epoch());
  return DeadlineClock::time_point(std::chrono::duration_cast<DeadlineClock::duration>(rounded));
}

}  // namespace

Deadline::Deadline(const boost::asio::any_io_executor& executor)
    : list_(boost::asio::use_service<LoopDeadlines>(boost::asio::query(executor, boost::asio::execution::context))) {}

Deadline::~Deadline() {
  // Unlinked already when the loop has shut down (and may be gone).
  if (!is_set()) return;
  try {
    list_.remove(*this);
  } catch (...) {
    // Nothing here fails in practice: a mutex taken, then the timer cancelled
    // once the entry has left the list.
  }
}

void Deadline::set(DeadlineClock::time_point at) {
  if (is_set()) list_.remove(*this);
  at_ = at;
  ++generation_;
  list_.insert(*this);
}

void Deadline::clear() {
  if (is_set()) list_.remove(*this);
}

void LoopDeadlines::insert(Deadline& deadline) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return;
  // Deadlines are mostly set in the order they fall: the place is found from the end.
  Deadline* after = last_;
  while (after != nullptr && deadline.at_ < after->at_) after = after->previous_;
  deadline.previous_ = after;
  deadline.next_ = after != nullptr ? after->next_ : first_;
  (deadline.next_ != nullptr ? deadline.next_->previous_ : last_) = &deadline;
  (after != nullptr ? after->next_ : first_) = &deadline;
  deadline.linked_.store(true, std::memory_order_relaxed);
  // The timer keeps no work of its own: a loop with nothing else to do may
  // end (a test's) while a wait is pending.
  if (!timer_) {
    // The owner is setting its deadline: it is alive, and not let go here.
    const std::shared_ptr<DeadlineOwner> owner = deadline.owner_.lock();
    if (!owner) return;  // nobody to tell
    timer_.emplace(boost::asio::prefer(owner->executor(), boost::asio::execution::outstanding_work.untracked));
  }
  arm();
}

void LoopDeadlines::remove(Deadline& deadline) {
  std::lock_guard lock(mutex_);
  if (!deadline.linked_.load(std::memory_order_relaxed)) return;  // told meanwhile
  (deadline.previous_ != nullptr ? deadline.previous_->next_ : first_) = deadline.next_;
  (deadline.next_ != nullptr ? deadline.next_->previous_ : last_) = deadline.previous_;
  deadline.previous_ = deadline.next_ = nullptr;
  deadline.linked_.store(false, std::memory_order_relaxed);
  // The last one gone: nothing waits, so the loop's timer rests. Only a
  // connection that had to wait mid-request was in the list, so this is no
  // timer call per request.
  if (first_ == nullptr && armed_for_) {
    armed_for_.reset();
    timer_->cancel();
  }
}

void LoopDeadlines::arm() {
  if (first_ == nullptr) return;
  const DeadlineClock::time_point when = next_whole_second(first_->at_);
  if (armed_for_ && *armed_for_ <= when) return;
  armed_for_ = when;
  timer_->expires_at(when);  // cancels a later wait, if one was pending
  timer_->async_wait([this](const boost::system::error_code& ec) {
    if (ec != boost::asio::error::operation_aborted) on_tick();
  });
}

void LoopDeadlines::on_tick() {
  struct Due {
    boost::asio::any_io_executor executor;
    std::shared_ptr<DeadlineOwner> owner;  // keeps its Deadline alive
    Deadline* deadline;
    unsigned generation;
  };
  std::vector<Due> due;  // let go after the mutex: an owner's last holder may be here
  {
    std::lock_guard lock(mutex_);
    armed_for_.reset();
    const DeadlineClock::time_point now = DeadlineClock::now();
    while (first_ != nullptr && first_->at_ <= now) {
      Deadline& passed = *first_;
      // An owner that is ending has nothing to be told.
      if (std::shared_ptr<DeadlineOwner> owner = passed.owner_.lock()) {
        boost::asio::any_io_executor executor = owner->executor();
        due.push_back(Due{std::move(executor), std::move(owner), &passed, passed.generation_});
      }
      first_ = passed.next_;
      (first_ != nullptr ? first_->previous_ : last_) = nullptr;
      passed.next_ = nullptr;
      passed.linked_.store(false, std::memory_order_relaxed);
    }
    arm();
  }
  for (Due& entry : due) {
    // Inline when the connection runs on this loop's thread; a strand of
    // its own gets it posted.
    const boost::asio::any_io_executor executor = entry.executor;
    boost::asio::dispatch(executor, [entry = std::move(entry)] {
      if (!entry.deadline->is_set() && entry.deadline->generation_ == entry.generation) entry.owner->deadline_passed();
    });
  }
}

void LoopDeadlines::shutdown() {
  std::lock_guard lock(mutex_);
  shut_down_ = true;
  while (first_ != nullptr) {
    Deadline& entry = *first_;
    first_ = entry.next_;
    entry.previous_ = entry.next_ = nullptr;
    entry.linked_.store(false, std::memory_order_relaxed);
  }
  last_ = nullptr;
  timer_.reset();
  armed_for_.reset();
}

}  // namespace zelvora::control
