#pragma once
// Memory taken from the system page by page: a block whose pages take memory
// only once written, and which can give them back while its contents do not
// matter.
// Thread safety: a PageBlock is used by one thread at a time.

#include <cstddef>
#include <utility>

namespace zelvora::platform {

class PageBlock {
 public:
  // At least `bytes` of zeroed memory; data() is null when the system has none.
  explicit PageBlock(std::size_t bytes) noexcept;
  ~PageBlock();
  PageBlock(const PageBlock&) = delete;
  PageBlock& operator=(const PageBlock&) = delete;
  // The pages change owner; `other` holds none afterwards.
  PageBlock(PageBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  PageBlock& operator=(PageBlock&&) = delete;

  void* data() const noexcept { return data_; }
  // Gives the pages back to the system: the contents are lost, and the pages
  // take no memory until they are written again.
  void discard() noexcept;
  // For a block that holds nothing but zeros: gives its pages back, and it
  // still reads as zeros.
  void discard_zeros() noexcept;

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zelvora::platform
