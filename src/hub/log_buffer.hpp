#pragma once
// The hub's bounded log of what children wrote to standard error.
// Thread safety: all members of LogBuffer may be called concurrently; its
// lock (the log lock) is the last one taken, after the child lock.

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelvora {

// The log keeps at most this many entries, the newest ones.
inline constexpr std::size_t MAX_LOG_ENTRIES = 100;
// The most bytes of text one entry holds (its "\n" not counted). A longer
// line from a child is split into several entries, cut between characters.
inline constexpr std::size_t MAX_LOG_LINE_BYTES = 65536;

// A bounded in-memory log of UTF-8 lines, oldest first.
// Thread safety: all members may be called concurrently.
class LogBuffer {
 public:
  LogBuffer();

  // Adds `line` followed by "\n"; drops the oldest entry when full.
  void append(std::string line);
  // The same for a line the caller does not own. When the log is full the
  // oldest entry's storage is reused for the copy, so a steady stream of
  // lines costs no allocation.
  void append_text(std::string_view line);
  // append_text for each of `lines` in order, under one taking of the lock
  // and without allocating: a reader logs all the lines of one read at once.
  void append_texts(std::span<const std::string_view> lines);
  // All entries, oldest first, joined with "\n". Empty when nothing was logged.
  std::string render() const;
  // The same text, rendered once per change of the log and shared by every
  // caller until the next append: nobody changes it.
  std::shared_ptr<const std::string> rendered() const;

 private:
  // Copies `line` into the slot after the newest entry, dropping the oldest
  // entry when full; oversized storage goes to `released`. Requires mutex_.
  void store_locked(std::string_view line, std::string& released);
  std::string render_locked() const;

  mutable std::mutex mutex_;
  std::vector<std::string> slots_;                       // MAX_LOG_ENTRIES, made once; guarded by mutex_
  std::size_t head_ = 0;                                 // oldest entry; guarded by mutex_
  std::size_t count_ = 0;                                // guarded by mutex_
  mutable std::shared_ptr<const std::string> rendered_;  // guarded by mutex_; null once the log changed
};

}  // namespace zelvora
