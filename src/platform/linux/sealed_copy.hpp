#pragma once
// A private, sealed in-memory copy of a file, for the launch check on a file
// that cannot be shielded from writers by a lease, and the memory budget that
// all such copies share.
// Thread safety: make_sealed_copy is callable from any thread; a CopyBudget
// may be shared by any number of threads.

#include <cstddef>
#include <memory>
#include <mutex>

#include "platform/handle.hpp"

namespace zelvora::platform::posix {

// What all the sealed copies this process holds at once may take in all.
// Each start may make one, and they live in memory until the launch: without
// a common bound, concurrent starts of large files could take gigabytes.
inline constexpr std::size_t SEALED_COPY_BUDGET_BYTES = std::size_t{256} << 20;

// A number of bytes handed out in shares, each given back when its last
// owner lets it go.
class CopyBudget {
 public:
  explicit CopyBudget(std::size_t bytes) : left_(bytes) {}
  CopyBudget(const CopyBudget&) = delete;
  CopyBudget& operator=(const CopyBudget&) = delete;

  // The one budget of every copy this process makes: SEALED_COPY_BUDGET_BYTES.
  // Never destroyed.
  static CopyBudget& process_wide();

  // A share of `bytes`, or nullptr when that much is not left. The budget
  // must outlive the share.
  std::shared_ptr<void> take(std::size_t bytes);
  std::size_t left() const;

 private:
  void give_back(std::size_t bytes);

  mutable std::mutex mutex_;
  std::size_t left_;  // guarded by mutex_
};

struct SealedCopy {
  UniqueHandle file;
  std::shared_ptr<void> share;  // the copy's part of the budget
};

// Copies `source`'s whole content into a new memory file (leaving the
// source's offset alone), seals it against every change (write, grow,
// shrink, new seals) and rewinds it. The copy can be read, hashed and
// executed, and no process can alter it afterwards. Its size is taken from
// `budget` for as long as the share is held. An invalid file on failure
// (errno set), also when what is left of the budget cannot hold the content
// (EFBIG).
SealedCopy make_sealed_copy(NativeHandle source, CopyBudget& budget = CopyBudget::process_wide()) noexcept;

}  // namespace zelvora::platform::posix
