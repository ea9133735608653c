// The HTTP/2 session's allocator: the stream table it gives back while
// quiet must read as before, so only a table of zeros (no stream) goes; an
// ended session's frame buffer and table serve the loop's next session, a
// table as zeros again.

#include "control/http2_session_memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

#include <boost/asio/io_context.hpp>

namespace zelvora::control {
namespace {

// nghttp2 makes its stream table as 256 zeroed buckets of 16 bytes.
constexpr std::size_t BUCKETS = 256;
constexpr std::size_t BUCKET_BYTES = 16;
constexpr std::size_t TABLE_BYTES = BUCKETS * BUCKET_BYTES;
// The frame buffer nghttp2 makes when a session is created.
constexpr std::size_t FRAME_BUFFER_BYTES = 9 + 1 + 16'384;

bool all_zero(const unsigned char* bytes, std::size_t count) {
  return std::all_of(bytes, bytes + count, [](unsigned char byte) { return byte == 0; });
}

TEST(Http2SessionMemory, TheStreamTableIsGivenBackOnlyWhileItHoldsNoStream) {
  boost::asio::io_context loop;
  Http2SessionMemory memory(boost::asio::use_service<Http2SpareBlocks>(loop));
  const nghttp2_mem hooks = memory.hooks();
  auto* table = static_cast<unsigned char*>(hooks.calloc(BUCKETS, BUCKET_BYTES, hooks.mem_user_data));
  ASSERT_NE(table, nullptr);
  ASSERT_TRUE(all_zero(table, TABLE_BYTES));

  table[0] = 1;  // a stream in the first bucket and one in the last
  table[TABLE_BYTES - 1] = 2;
  memory.release_empty_table();
  EXPECT_EQ(table[0], 1);
  EXPECT_EQ(table[TABLE_BYTES - 1], 2);

  table[0] = 0;  // one left
  memory.release_empty_table();
  EXPECT_EQ(table[TABLE_BYTES - 1], 2);

  table[TABLE_BYTES - 1] = 0;  // none left: given back, and still empty
  memory.release_empty_table();
  EXPECT_TRUE(all_zero(table, TABLE_BYTES));
  table[100] = 3;  // and in use again
  EXPECT_EQ(table[100], 3);

  // Another allocation of the table's size comes from the heap while the
  // first is alive; both are freed through the hooks.
  void* other = hooks.calloc(BUCKETS, BUCKET_BYTES, hooks.mem_user_data);
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(all_zero(static_cast<unsigned char*>(other), TABLE_BYTES));
  hooks.free(other, hooks.mem_user_data);
  hooks.free(table, hooks.mem_user_data);
}

// One session's two blocks, as nghttp2 asks for them: the frame buffer while
// the session is made, then the table.
struct SessionBlocks {
  explicit SessionBlocks(Http2SpareBlocks& spares) : memory(spares), hooks(memory.hooks()) {
    memory.begin_session();
    frame_buffer = static_cast<unsigned char*>(hooks.malloc(FRAME_BUFFER_BYTES, hooks.mem_user_data));
    memory.end_session();
    table = static_cast<unsigned char*>(hooks.calloc(BUCKETS, BUCKET_BYTES, hooks.mem_user_data));
  }
  // What the session's end does.
  void end() {
    hooks.free(frame_buffer, hooks.mem_user_data);
    hooks.free(table, hooks.mem_user_data);
  }
  Http2SessionMemory memory;
  nghttp2_mem hooks;
  unsigned char* frame_buffer = nullptr;
  unsigned char* table = nullptr;
};

TEST(Http2SessionMemory, AnEndedSessionsBlocksServeTheNextSessionOfItsLoopOnly) {
  boost::asio::io_context loop;
  boost::asio::io_context other_loop;
  Http2SpareBlocks& spares = boost::asio::use_service<Http2SpareBlocks>(loop);

  SessionBlocks first(spares);
  ASSERT_NE(first.frame_buffer, nullptr);
  ASSERT_NE(first.table, nullptr);
  first.frame_buffer[0] = 0xAA;
  first.table[17] = 5;  // a stream still in the table when the session ends
  unsigned char* const frame_buffer = first.frame_buffer;
  unsigned char* const table = first.table;
  first.end();

  // The other loop's sessions get blocks of their own.
  SessionBlocks elsewhere(boost::asio::use_service<Http2SpareBlocks>(other_loop));
  EXPECT_NE(elsewhere.frame_buffer, frame_buffer);
  EXPECT_NE(elsewhere.table, table);
  elsewhere.end();

  SessionBlocks next(spares);
  EXPECT_EQ(next.frame_buffer, frame_buffer);
  EXPECT_EQ(next.table, table);
  EXPECT_TRUE(all_zero(next.table, TABLE_BYTES));  // a table is handed out empty
  next.end();

  // A session that asks for a zeroed frame buffer gets one, kept or not.
  Http2SessionMemory zeroed(spares);
  const nghttp2_mem hooks = zeroed.hooks();
  zeroed.begin_session();
  auto* buffer = static_cast<unsigned char*>(hooks.calloc(FRAME_BUFFER_BYTES, 1, hooks.mem_user_data));
  zeroed.end_session();
  ASSERT_EQ(buffer, frame_buffer);
  EXPECT_TRUE(all_zero(buffer, FRAME_BUFFER_BYTES));
  hooks.free(buffer, hooks.mem_user_data);
}

}  // namespace
}  // namespace zelvora::control
