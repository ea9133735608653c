// Page blocks: committed virtual memory; discarding resets the pages (their
// contents need not be kept) and takes them out of the working set.

#include <windows.h>

#include "platform/memory.hpp"

namespace zelvora::platform {

PageBlock::PageBlock(std::size_t bytes) noexcept {
  void* pages = ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (pages == nullptr) return;
  data_ = pages;
  size_ = bytes;
}

PageBlock::~PageBlock() {
  if (data_ != nullptr) ::VirtualFree(data_, 0, MEM_RELEASE);
}

void PageBlock::discard() noexcept {
  if (data_ == nullptr) return;
  ::VirtualAlloc(data_, size_, MEM_RESET, PAGE_READWRITE);
  // Unlocking pages that are not locked fails, and takes them out of the
  // working set: what MEM_RESET alone leaves to later.
  ::VirtualUnlock(data_, size_);
}

// A reset page may read as anything afterwards: the pages only leave the
// working set, their contents kept.
void PageBlock::discard_zeros() noexcept {
  if (data_ != nullptr) ::VirtualUnlock(data_, size_);
}

}  // namespace zelvora::platform
