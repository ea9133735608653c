// The bounded log: a ring of MAX_LOG_ENTRIES slots made once, and its text
// rendered at most once per change.
// Thread safety: every member takes mutex_; no allocation is freed under it.

#include <array>
#include <utility>

#include "hub/log_buffer.hpp"

namespace zelvora {

LogBuffer::LogBuffer() : slots_(MAX_LOG_ENTRIES) {}

void LogBuffer::append(std::string line) {
  line += '\n';
  std::string dropped;  // the oldest entry's text, freed after the lock is released
  std::shared_ptr<const std::string> stale;
  {
    std::lock_guard lock(mutex_);
    stale = std::move(rendered_);
    if (count_ == MAX_LOG_ENTRIES) {
      dropped = std::exchange(slots_[head_], std::move(line));
      head_ = (head_ + 1) % MAX_LOG_ENTRIES;
    } else {
      slots_[(head_ + count_) % MAX_LOG_ENTRIES] = std::move(line);
      ++count_;
    }
  }
}

void LogBuffer::append_text(std::string_view line) {
  std::string released;                      // storage far larger than needed, freed after the lock is released
  std::shared_ptr<const std::string> stale;  // the old rendering, likewise
  std::lock_guard lock(mutex_);
  stale = std::move(rendered_);
  store_locked(line, released);
}

void LogBuffer::append_texts(std::span<const std::string_view> lines) {
  // Of more lines than the log holds only the newest MAX_LOG_ENTRIES would
  // survive their own appending: the others are skipped, to the same result.
  if (lines.size() > MAX_LOG_ENTRIES) lines = lines.last(MAX_LOG_ENTRIES);
  std::array<std::string, MAX_LOG_ENTRIES> released;  // freed after the lock is released
  std::shared_ptr<const std::string> stale;           // the old rendering, likewise
  std::lock_guard lock(mutex_);
  if (!lines.empty()) stale = std::move(rendered_);
  for (std::size_t i = 0; i < lines.size(); ++i) store_locked(lines[i], released[i]);
}

void LogBuffer::store_locked(std::string_view line, std::string& released) {
  std::string* slot = nullptr;
  if (count_ == MAX_LOG_ENTRIES) {
    slot = &slots_[head_];
    head_ = (head_ + 1) % MAX_LOG_ENTRIES;
  } else {
    slot = &slots_[(head_ + count_) % MAX_LOG_ENTRIES];
    ++count_;
  }
  if (slot->capacity() > 4 * (line.size() + 1) + 256) released.swap(*slot);
  slot->reserve(line.size() + 1);
  slot->assign(line);
  *slot += '\n';
}

std::string LogBuffer::render() const {
  std::lock_guard lock(mutex_);
  return render_locked();
}

std::shared_ptr<const std::string> LogBuffer::rendered() const {
  std::lock_guard lock(mutex_);
  if (!rendered_) rendered_ = std::make_shared<const std::string>(render_locked());
  return rendered_;
}

std::string LogBuffer::render_locked() const {
  if (count_ == 0) return {};
  std::size_t length = count_ - 1;  // one "\n" between neighbours
  for (std::size_t i = 0; i < count_; ++i) length += slots_[(head_ + i) % MAX_LOG_ENTRIES].size();
  std::string text;
  text.reserve(length);
  for (std::size_t i = 0; i < count_; ++i) {
    if (i != 0) text += '\n';
    text += slots_[(head_ + i) % MAX_LOG_ENTRIES];
  }
  return text;
}

}  // namespace zelvora
