// What each ReadFile result means to a reader of a file or a pipe.

#include <gtest/gtest.h>

#include "platform/win32/read_outcome.hpp"

namespace zelvora::platform::win32 {
namespace {

// Runs classify_read over a table in which each row pairs the values of one ReadFile result with
// the ReadOutcome expected for them. The error code decides only when the call failed; a
// successful call is judged by its byte count, and a count of zero also needs wanted and is_pipe.
struct Case {
  const char* name;
  bool succeeded;
  DWORD bytes;
  DWORD error;
  // Separates two successful zero-byte reads on a pipe: 8192 wanted gives again, 0 wanted gives
  // end.
  DWORD wanted;
  bool is_pipe;
  ReadOutcome outcome;
};

TEST(ClassifyRead, EachResultHasOneMeaning) {
  const Case cases[] = {
      {"data from a pipe", true, 5, ERROR_SUCCESS, 8192, true, ReadOutcome::data},
      {"a zero-byte write on a pipe", true, 0, ERROR_SUCCESS, 8192, true, ReadOutcome::again},
      {"the end of a file", true, 0, ERROR_SUCCESS, 8192, false, ReadOutcome::end},
      {"an empty buffer on a pipe", true, 0, ERROR_SUCCESS, 0, true, ReadOutcome::end},
      {"writers gone", false, 0, ERROR_BROKEN_PIPE, 8192, true, ReadOutcome::end},
      {"pipe closing", false, 0, ERROR_NO_DATA, 8192, true, ReadOutcome::end},
      {"end of file as an error", false, 0, ERROR_HANDLE_EOF, 8192, false, ReadOutcome::end},
      {"any other error", false, 0, ERROR_ACCESS_DENIED, 8192, true, ReadOutcome::failed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_read(c.succeeded, c.bytes, c.error, c.wanted, c.is_pipe), c.outcome) << c.name;
  }
}

}  // namespace
}  // namespace zelvora::platform::win32
