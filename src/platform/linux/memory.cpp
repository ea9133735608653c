// Page blocks: private anonymous mappings; discarded pages read as zeros.

#include <sys/mman.h>

#include "platform/memory.hpp"

namespace zelvora::platform {

PageBlock::PageBlock(std::size_t bytes) noexcept {
  void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return;
  data_ = pages;
  size_ = bytes;
}

PageBlock::~PageBlock() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

void PageBlock::discard() noexcept {
  if (data_ != nullptr) ::madvise(data_, size_, MADV_DONTNEED);
}

// Discarded pages read as zeros already.
void PageBlock::discard_zeros() noexcept { discard(); }

}  // namespace zelvora::platform
