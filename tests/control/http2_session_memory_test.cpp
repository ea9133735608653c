// The HTTP/2 session's allocator: the stream table it gives back while
// quiet must read as before, so only a table of zeros (no stream) goes.

#include "control/http2_session_memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

namespace zelvora::control {
namespace {

// nghttp2 makes its stream table as 256 zeroed buckets of 16 bytes.
constexpr std::size_t BUCKETS = 256;
constexpr std::size_t BUCKET_BYTES = 16;
constexpr std::size_t TABLE_BYTES = BUCKETS * BUCKET_BYTES;

bool all_zero(const unsigned char* bytes, std::size_t count) {
  return std::all_of(bytes, bytes + count, [](unsigned char byte) { return byte == 0; });
}

TEST(Http2SessionMemory, TheStreamTableIsGivenBackOnlyWhileItHoldsNoStream) {
  Http2SessionMemory memory;
  nghttp2_mem& hooks = *memory.hooks();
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

}  // namespace
}  // namespace zelvora::control
