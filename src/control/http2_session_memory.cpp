// The session's allocator: the heap, and pages of its own for the frame
// buffer and the stream table, taken from and left to the loop's spare
// blocks. A library whose frame buffer or table has another size keeps it on
// the heap, and nothing is given back; a table is given back only while it
// reads as zeros, whatever the library keeps in it.
// Thread safety: see http2_session_memory.hpp.

#include "control/http2_session_memory.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace zelvora::control {
namespace {

// The frame buffer: a frame header (9 bytes), a padding length byte and the
// largest payload.
constexpr std::size_t FRAME_BUFFER_BYTES = 9 + 1 + 16'384;
// The stream table as the session first makes it: 256 buckets of 16 bytes,
// one page.
constexpr std::size_t TABLE_BYTES = 4'096;
// Blocks of each kind a loop keeps: enough for the connections that end
// about at once under load (a few dozen), and little memory: a session of
// small replies touches a page of each, so 256 KiB in all.
constexpr std::size_t SPARE_BLOCKS = 32;

Http2SessionMemory& memory_of(void* self) { return *static_cast<Http2SessionMemory*>(self); }

// Word by word: it runs at every session's end. `size` is a multiple of 8.
bool all_zero(const void* block, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  std::uint64_t any = 0;
  for (std::size_t at = 0; at < size; at += sizeof any) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes + at, sizeof word);
    any |= word;
  }
  return any == 0;
}

// Puts a kept block of `kind` in `slot`, or else a new one of `bytes`.
// False when it holds a new block (zeroed), or none when the system has no
// pages (the heap serves it instead).
bool take_block(Http2SpareBlocks& spares, Http2SpareBlocks::Kind kind, std::size_t bytes,
                std::optional<platform::PageBlock>& slot) {
  if (std::optional<platform::PageBlock> kept = spares.take(kind)) {
    slot.emplace(std::move(*kept));
    return true;
  }
  slot.emplace(bytes);
  if (slot->data() == nullptr) slot.reset();
  return false;
}

}  // namespace

Http2SpareBlocks& Http2SpareBlocks::of(const boost::asio::any_io_executor& executor) {
  return boost::asio::use_service<Http2SpareBlocks>(boost::asio::query(executor, boost::asio::execution::context));
}

std::optional<platform::PageBlock> Http2SpareBlocks::take(Kind kind) {
  const std::lock_guard lock(mutex_);
  auto& kept = kept_[static_cast<std::size_t>(kind)];
  if (kept.empty()) return std::nullopt;
  std::optional<platform::PageBlock> block(std::move(kept.back()));
  kept.pop_back();
  return block;
}

void Http2SpareBlocks::keep(Kind kind, platform::PageBlock block) {
  const std::lock_guard lock(mutex_);
  auto& kept = kept_[static_cast<std::size_t>(kind)];
  if (kept.size() >= SPARE_BLOCKS) return;  // unmapped on the way out
  if (kept.capacity() == 0) kept.reserve(SPARE_BLOCKS);
  kept.push_back(std::move(block));
}

void* Http2SessionMemory::take_frame_buffer(std::size_t bytes, bool zeroed) {
  if (!creating_ || frame_buffer_ || bytes != FRAME_BUFFER_BYTES) return nullptr;
  // A new block is zeroed already; a kept one holds old frames.
  if (take_block(spares_, Http2SpareBlocks::Kind::frame_buffer, bytes, frame_buffer_) && zeroed) {
    std::memset(frame_buffer_->data(), 0, FRAME_BUFFER_BYTES);
  }
  return frame_buffer_ ? frame_buffer_->data() : nullptr;
}

void* Http2SessionMemory::take_table(std::size_t bytes) {
  if (table_ || bytes != TABLE_BYTES) return nullptr;
  take_block(spares_, Http2SpareBlocks::Kind::table, bytes, table_);  // a kept one reads as zeros too
  return table_ ? table_->data() : nullptr;
}

void Http2SessionMemory::give_back(std::optional<platform::PageBlock>& block) {
  if (&block == &frame_buffer_) {
    spares_.keep(Http2SpareBlocks::Kind::frame_buffer, std::move(*block));
  } else {
    // A session may end with streams still in its table.
    if (!all_zero(block->data(), TABLE_BYTES)) std::memset(block->data(), 0, TABLE_BYTES);
    spares_.keep(Http2SpareBlocks::Kind::table, std::move(*block));
  }
  block.reset();
}

void Http2SessionMemory::release_empty_table() noexcept {
  if (table_ && all_zero(table_->data(), TABLE_BYTES)) table_->discard_zeros();
}

void* Http2SessionMemory::allocate(std::size_t bytes, void* self) {
  if (void* pages = memory_of(self).take_frame_buffer(bytes, false)) return pages;
  return std::malloc(bytes);
}

void* Http2SessionMemory::allocate_zeroed(std::size_t count, std::size_t size, void* self) {
  if (size != 0 && count <= FRAME_BUFFER_BYTES / size) {
    if (void* pages = memory_of(self).take_frame_buffer(count * size, true)) return pages;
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
  memory.give_back(*pages);
  return moved;
}

void Http2SessionMemory::release(void* pointer, void* self) {
  Http2SessionMemory& memory = memory_of(self);
  if (memory.is_frame_buffer(pointer)) {
    memory.give_back(memory.frame_buffer_);
  } else if (memory.is_table(pointer)) {
    memory.give_back(memory.table_);
  } else {
    std::free(pointer);
  }
}

}  // namespace zelvora::control
