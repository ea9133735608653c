#pragma once
// nghttp2's memory for one session. Allocations come from the heap, except
// two that take pages of their own: the frame buffer the session makes when
// it is created (where it serialises every frame it sends: 16 KB, touched by
// each frame), and the session's stream table (a zeroed page that holds the
// open streams, all zeros again once the last one has closed). Between
// frames the frame buffer's contents do not matter, and an empty table is
// all zeros, so a connection that has gone quiet gives those pages back: an
// idle HTTP/2 connection then holds neither in memory. A session that ends
// leaves both blocks to the next sessions of its event loop
// (Http2SpareBlocks): a connection that makes one request then maps,
// unmaps and faults in no page. Unmapping is dear: the system interrupts
// every processor that runs the process's threads.
// Thread safety: an Http2SessionMemory is used on its session's strand
// only; Http2SpareBlocks has a mutex, so sessions on several threads may
// share one.

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include "platform/memory.hpp"

namespace zelvora::control {

// The frame buffers and stream tables the ended sessions of one event loop
// (one Asio execution context) left, a few of each, for its next sessions.
// A kept table reads as zeros; a kept frame buffer as anything.
class Http2SpareBlocks : public boost::asio::execution_context::service {
 public:
  enum class Kind { frame_buffer, table };
  static inline boost::asio::execution_context::id id;  // NOLINT: Asio finds services by this member

  explicit Http2SpareBlocks(boost::asio::execution_context& context) : service(context) {}
  // The spare blocks of `executor`'s execution context.
  static Http2SpareBlocks& of(const boost::asio::any_io_executor& executor);

  // A kept block of `kind`; nullopt when none is kept.
  std::optional<platform::PageBlock> take(Kind kind);
  // Keeps `block`, or frees it when enough are kept. A table must read as
  // zeros.
  void keep(Kind kind, platform::PageBlock block);

 private:
  void shutdown() override {}

  std::mutex mutex_;
  std::array<std::vector<platform::PageBlock>, 2> kept_;  // by Kind; guarded by mutex_
};

class Http2SessionMemory {
 public:
  // `spares` gives the blocks and takes them back; it outlives this object.
  explicit Http2SessionMemory(Http2SpareBlocks& spares) noexcept : spares_(spares) {}
  Http2SessionMemory(const Http2SessionMemory&) = delete;
  Http2SessionMemory& operator=(const Http2SessionMemory&) = delete;

  // For nghttp2_session_server_new3, which keeps a copy: this object must
  // outlive the session, the hooks need not.
  nghttp2_mem hooks() noexcept { return {this, allocate, release, allocate_zeroed, reallocate}; }
  // Around the session's creation, whose allocation of the frame buffer's
  // size is the frame buffer.
  void begin_session() noexcept { creating_ = true; }
  void end_session() noexcept { creating_ = false; }
  // Gives the frame buffer's pages back. Only while no frame is half sent.
  void release_frame_buffer() noexcept {
    if (frame_buffer_) frame_buffer_->discard();
  }
  // Gives the stream table's pages back if it holds nothing but zeros (no
  // stream), which it still reads as afterwards.
  void release_empty_table() noexcept;

 private:
  static void* allocate(std::size_t bytes, void* self);
  static void* allocate_zeroed(std::size_t count, std::size_t size, void* self);
  static void* reallocate(void* pointer, std::size_t bytes, void* self);
  static void release(void* pointer, void* self);
  bool is_frame_buffer(const void* pointer) const noexcept {
    return pointer != nullptr && frame_buffer_ && frame_buffer_->data() == pointer;
  }
  bool is_table(const void* pointer) const noexcept {
    return pointer != nullptr && table_ && table_->data() == pointer;
  }
  // The frame buffer, when `bytes` asks for it; null otherwise. Zeroed
  // when `zeroed`.
  void* take_frame_buffer(std::size_t bytes, bool zeroed);
  // The stream table, when a zeroed allocation of `bytes` is its first; null otherwise.
  void* take_table(std::size_t bytes);
  // Leaves the frame buffer or the table to the loop's next sessions.
  void give_back(std::optional<platform::PageBlock>& block);

  Http2SpareBlocks& spares_;
  std::optional<platform::PageBlock> frame_buffer_;
  std::optional<platform::PageBlock> table_;
  bool creating_ = false;
};

}  // namespace zelvora::control
