// One event loop's deadline list: an owner is told once its deadline has
// passed, within a second and never before; a cleared or moved deadline is
// not told at its old time; an owner that is gone is not told; and once
// nothing waits, the loop's timer rests (the loop runs out of work).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "control/loop_deadlines.hpp"

namespace zelvora::control {
namespace {

using namespace std::chrono_literals;

// Records when it was told.
class Recorder : public DeadlineOwner {
 public:
  Recorder(boost::asio::io_context& io, std::string name, std::vector<std::string>& told)
      : deadline(io.get_executor()), executor_(io.get_executor()), name_(std::move(name)), told_(told) {}

  void deadline_passed() override {
    told_.push_back(name_);
    told_at = DeadlineClock::now();
  }

  boost::asio::any_io_executor executor() override { return executor_; }

  Deadline deadline;
  DeadlineClock::time_point told_at{};

 private:
  boost::asio::any_io_executor executor_;
  std::string name_;
  std::vector<std::string>& told_;
};

std::shared_ptr<Recorder> make_recorder(boost::asio::io_context& io, std::string name, std::vector<std::string>& told) {
  auto recorder = std::make_shared<Recorder>(io, std::move(name), told);
  recorder->deadline.bind(recorder);
  return recorder;
}

TEST(LoopDeadlines, EachOwnerIsToldOnceWithinASecondOfItsDeadlineAndNeverBefore) {
  boost::asio::io_context io(1);
  std::vector<std::string> told;
  const DeadlineClock::time_point start = DeadlineClock::now();
  auto later = make_recorder(io, "later", told);
  auto sooner = make_recorder(io, "sooner", told);
  auto cleared = make_recorder(io, "cleared", told);
  auto moved = make_recorder(io, "moved", told);
  auto gone = make_recorder(io, "gone", told);
  // Set out of order: the list keeps the earliest first.
  later->deadline.set(start + 1500ms);
  sooner->deadline.set(start + 200ms);
  cleared->deadline.set(start + 100ms);
  moved->deadline.set(start + 100ms);
  gone->deadline.set(start + 100ms);
  cleared->deadline.clear();
  moved->deadline.set(start + 700ms);
  gone.reset();
  EXPECT_TRUE(sooner->deadline.is_set());
  EXPECT_FALSE(cleared->deadline.is_set());

  io.run();  // returns once nothing is left: no timer stays armed

  EXPECT_EQ(told, (std::vector<std::string>{"sooner", "moved", "later"}));
  const struct {
    const Recorder& owner;
    std::chrono::milliseconds after;
  } rows[] = {{*sooner, 200ms}, {*moved, 700ms}, {*later, 1500ms}};
  for (const auto& row : rows) {
    EXPECT_GE(row.owner.told_at, start + row.after);
    EXPECT_LT(row.owner.told_at, start + row.after + 1s + 250ms);  // a second's granularity, and some scheduling
    EXPECT_FALSE(row.owner.deadline.is_set());
  }
}

TEST(LoopDeadlines, AnOwnerSetAgainWhenToldIsToldAgainAtItsNewDeadline) {
  boost::asio::io_context io(1);
  std::vector<std::string> told;
  auto owner = make_recorder(io, "again", told);
  owner->deadline.set(DeadlineClock::now());
  io.run();
  ASSERT_EQ(told.size(), 1U);
  owner->deadline.set(DeadlineClock::now() + 100ms);
  io.restart();
  io.run();
  EXPECT_EQ(told.size(), 2U);
}

TEST(LoopDeadlines, TheTimerRestsOnceTheLastDeadlineIsCleared) {
  boost::asio::io_context io(1);
  std::vector<std::string> told;
  auto first = make_recorder(io, "first", told);
  auto second = make_recorder(io, "second", told);
  first->deadline.set(DeadlineClock::now() + 30s);
  second->deadline.set(DeadlineClock::now() + 40s);
  first->deadline.clear();
  second->deadline.clear();
  const DeadlineClock::time_point start = DeadlineClock::now();
  io.run();  // nothing waits: returns at once instead of after 30 s
  EXPECT_LT(DeadlineClock::now() - start, 5s);
  EXPECT_TRUE(told.empty());
}

}  // namespace
}  // namespace zelvora::control
