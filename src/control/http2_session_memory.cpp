// The session's allocator: the heap, and pages of its own for the frame
// buffer and the stream table. A library whose frame buffer or table has
// another size keeps it on the heap, and nothing is given back; a table is
// given back only while it reads as zeros, whatever the library keeps in it.
// Thread safety: see http2_session_memory.hpp.

#include "control/http2_session_memory.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zelvora::control {
namespace {

// The frame buffer: a frame header (9 bytes), a padding length byte and the
// largest payload.
constexpr std::size_t FRAME_BUFFER_BYTES = 9 + 1 + 16'384;
// The stream table as the session first makes it: 256 buckets of 16 bytes,
// one page.
constexpr std::size_t TABLE_BYTES = 4'096;

Http2SessionMemory& memory_of(void* self) { return *static_cast<Http2SessionMemory*>(self); }

}  // namespace

void* Http2SessionMemory::take_frame_buffer(std::size_t bytes) {
  if (!creating_ || frame_buffer_ || bytes != FRAME_BUFFER_BYTES) return nullptr;
  frame_buffer_.emplace(bytes);
  if (frame_buffer_->data() == nullptr) frame_buffer_.reset();  // the heap serves it instead
  return frame_buffer_ ? frame_buffer_->data() : nullptr;
}

void* Http2SessionMemory::take_table(std::size_t bytes) {
  if (table_ || bytes != TABLE_BYTES) return nullptr;
  table_.emplace(bytes);
  if (table_->data() == nullptr) table_.reset();  // the heap serves it instead
  return table_ ? table_->data() : nullptr;
}

void Http2SessionMemory::release_empty_table() noexcept {
  if (!table_) return;
  const auto* bytes = static_cast<const unsigned char*>(table_->data());
  if (std::all_of(bytes, bytes + TABLE_BYTES, [](unsigned char byte) { return byte == 0; })) table_->discard_zeros();
}

void* Http2SessionMemory::allocate(std::size_t bytes, void* self) {
  if (void* pages = memory_of(self).take_frame_buffer(bytes)) return pages;
  return std::malloc(bytes);
}

void* Http2SessionMemory::allocate_zeroed(std::size_t count, std::size_t size, void* self) {
  if (size != 0 && count <= FRAME_BUFFER_BYTES / size) {
    if (void* pages = memory_of(self).take_frame_buffer(count * size)) return pages;  // zeroed already
    if (void* pages = memory_of(self).take_table(count * size)) return pages;
  }
  return std::calloc(count, size);
}

void* Http2SessionMemory::reallocate(void* pointer, std::size_t bytes, void* self) {
  Http2SessionMemory& memory = memory_of(self);
  // nghttp2 makes its buffers by growing nothing.
  if (pointer == nullptr) return allocate(bytes, self);
  std::optional<platform::PageBlock>* pages = memory.is_frame_buffer(pointer) ? &memory.frame_buffer_
                                              : memory.is_table(pointer)      ? &memory.table_
                                                                              : nullptr;
  if (pages == nullptr) return std::realloc(pointer, bytes);
  void* moved = std::malloc(bytes);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, pointer, std::min(bytes, pages == &memory.table_ ? TABLE_BYTES : FRAME_BUFFER_BYTES));
  pages->reset();
  return moved;
}

void Http2SessionMemory::release(void* pointer, void* self) {
  Http2SessionMemory& memory = memory_of(self);
  if (memory.is_frame_buffer(pointer)) {
    memory.frame_buffer_.reset();
  } else if (memory.is_table(pointer)) {
    memory.table_.reset();
  } else {
    std::free(pointer);
  }
}

}  // namespace zelvora::control
