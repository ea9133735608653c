// Sealed memory-file copies (memfd_create + sendfile + F_ADD_SEALS) and
// their shared budget.
// Thread safety: each copy works on its own descriptors; the budget is
// guarded by its mutex.

#include "platform/linux/sealed_copy.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/linux/descriptors.hpp"

// Kernels from 6.3 on want to be told that a memory file may be executed;
// older ones reject the flag, and then the call is repeated without it.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace zelvora::platform::posix {

CopyBudget& CopyBudget::process_wide() {
  static CopyBudget* const budget = new CopyBudget(SEALED_COPY_BUDGET_BYTES);
  return *budget;
}

std::shared_ptr<void> CopyBudget::take(std::size_t bytes) {
  {
    const std::lock_guard lock(mutex_);
    if (bytes > left_) return nullptr;
    left_ -= bytes;
  }
  // A share of nothing still needs an owner to hand around: the budget itself.
  return std::shared_ptr<void>(this, [bytes](CopyBudget* budget) { budget->give_back(bytes); });
}

std::size_t CopyBudget::left() const {
  const std::lock_guard lock(mutex_);
  return left_;
}

void CopyBudget::give_back(std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  left_ += bytes;
}

SealedCopy make_sealed_copy(NativeHandle source, CopyBudget& budget) noexcept {
  const int from = static_cast<int>(source);
  struct stat status {};
  if (::fstat(from, &status) != 0) return {};
  const auto size = static_cast<std::size_t>(status.st_size);
  std::shared_ptr<void> share;
  try {
    share = budget.take(size);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return {};
  }
  if (!share) {
    errno = EFBIG;
    return {};
  }

  constexpr unsigned FLAGS = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  int memory_file = ::memfd_create("zelvora-checked-program", FLAGS | MFD_EXEC);
  if (memory_file < 0 && errno == EINVAL) memory_file = ::memfd_create("zelvora-checked-program", FLAGS);
  if (memory_file < 0) return {};
  UniqueHandle copy = above_standard_streams(UniqueHandle{memory_file});
  if (!copy) return {};

  const int to = static_cast<int>(copy.get());
  // One byte more than the share is asked for, to notice a file that grew.
  off_t offset = 0;
  for (;;) {
    const std::size_t wanted = size + 1 - static_cast<std::size_t>(offset);
    if (wanted == 0) {
      errno = EFBIG;
      return {};
    }
    const ssize_t sent = ::sendfile(to, from, &offset, wanted);
    if (sent == 0) break;
    if (sent < 0) {
      if (errno == EINTR) continue;
      return {};
    }
  }
  constexpr int SEALS = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
  if (::fcntl(to, F_ADD_SEALS, SEALS) != 0) return {};
  if (::lseek(to, 0, SEEK_SET) != 0) return {};
  return {std::move(copy), std::move(share)};
}

}  // namespace zelvora::platform::posix
