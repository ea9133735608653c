#pragma once
// A budget of bytes that all connections share (the read buffers of
// unfinished request heads, the start bodies being received), and one
// holder's charge against it. A charge that would pass the bound is refused,
// and the holder answers its client "busy" instead of taking the memory.
//
// Thread safety: ByteBudget is thread-safe. A ChargedBytes belongs to one
// holder and is used on that holder's strand only; it gives its bytes back
// when it goes, so no path that ends a request or a connection can leak them.

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace zelvora::control {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) noexcept : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Charges `bytes` more; false (nothing charged) when that would pass the
  // bound.
  bool charge(std::size_t bytes) noexcept {
    std::size_t used = used_.load();
    do {
      if (bytes > limit_ - std::min(used, limit_)) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
  }
  // Charges `bytes` whatever the bound: for memory already taken.
  void charge_taken(std::size_t bytes) noexcept { used_ += bytes; }
  void release(std::size_t bytes) noexcept { used_ -= bytes; }

  std::size_t used() const noexcept { return used_.load(); }
  std::size_t limit() const noexcept { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_ = 0;
};

// What one holder has charged to a budget.
class ChargedBytes {
 public:
  explicit ChargedBytes(ByteBudget& budget) noexcept : budget_(&budget) {}
  ~ChargedBytes() { release(); }
  ChargedBytes(const ChargedBytes&) = delete;
  ChargedBytes& operator=(const ChargedBytes&) = delete;

  // Makes the charge `total` bytes, charging the difference when that is
  // more than is charged now. False, with the charge unchanged, when the
  // budget has no room.
  bool grow_to(std::size_t total) noexcept {
    if (total <= bytes_) return true;
    if (!budget_->charge(total - bytes_)) return false;
    bytes_ = total;
    return true;
  }
  // Makes the charge at least `total` bytes whatever the budget says: for
  // memory already taken (an allocation the library rounded up).
  void grow_to_taken(std::size_t total) noexcept {
    if (total <= bytes_) return;
    budget_->charge_taken(total - bytes_);
    bytes_ = total;
  }
  // Gives every charged byte back.
  void release() noexcept {
    budget_->release(bytes_);
    bytes_ = 0;
  }
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  ByteBudget* budget_;
  std::size_t bytes_ = 0;
};

}  // namespace zelvora::control
