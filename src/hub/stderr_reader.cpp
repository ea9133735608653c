// The standard-error reader's loop (rules in stderr_reader.hpp).
// Thread safety: runs on its own thread; shares only the log.

#include "hub/stderr_reader.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "text/utf8.hpp"

namespace zelvora {
namespace {

// The entries found in one fill, logged under one taking of the log lock.
// Of more entries than the log holds only the newest would outlast their
// own appending, so only those are kept. The views point into the read
// buffer or the carried line: they are logged before either changes.
class EntryBatch {
 public:
  explicit EntryBatch(LogBuffer& log) : log_(log) {}

  void add(std::string_view entry) {
    entries_[(first_ + count_) % MAX_LOG_ENTRIES] = entry;
    if (count_ < MAX_LOG_ENTRIES) {
      ++count_;
    } else {
      first_ = (first_ + 1) % MAX_LOG_ENTRIES;
    }
  }

  void log() {
    if (count_ == 0) return;
    std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(first_), entries_.end());
    log_.append_texts(std::span<const std::string_view>(entries_.data(), count_));
    first_ = 0;
    count_ = 0;
  }

 private:
  LogBuffer& log_;
  std::array<std::string_view, MAX_LOG_ENTRIES> entries_;
  std::size_t first_ = 0;  // the oldest entry; only nonzero once the ring is full
  std::size_t count_ = 0;
};

// Whether the bytes are known to be UTF-8 already or must still be checked.
enum class Checked { yes, no };

// Adds `text` as entries of at most MAX_LOG_LINE_BYTES, cut between
// characters. False, and nothing more added, at the first piece that is not
// UTF-8.
bool add_in_pieces(std::string_view text, EntryBatch& batch, Checked checked) {
  while (text.size() > MAX_LOG_LINE_BYTES) {
    const std::size_t cut = utf8_cut_before(text, MAX_LOG_LINE_BYTES);
    if (checked == Checked::no && !is_valid_utf8(text.substr(0, cut))) return false;
    batch.add(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  if (checked == Checked::no && !is_valid_utf8(text)) return false;
  batch.add(text);
  return true;
}

// A line that ended with "\n" (not included): one "\r" before it goes too.
std::string_view without_carriage_return(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Adds the lines of `lines`, which ends with "\n". A "\n" is never part of
// a multi-byte character, so when the whole run is UTF-8 every line is, and
// one check covers them all; otherwise they are checked one by one, up to
// the first that fails (false).
bool add_finished_lines(std::string_view lines, EntryBatch& batch) {
  const Checked checked = is_valid_utf8(lines) ? Checked::yes : Checked::no;
  while (!lines.empty()) {
    const std::size_t newline = lines.find('\n');
    if (!add_in_pieces(without_carriage_return(lines.substr(0, newline)), batch, checked)) return false;
    lines.remove_prefix(newline + 1);
  }
  return true;
}

// While an unfinished line holds more than a full entry plus one byte (which
// may be the "\r" of a "\r\n" still to come, and then is no part of the
// entry), logs full-size pieces from its front. False when one is not UTF-8.
bool log_leading_pieces(std::string& line, EntryBatch& batch) {
  std::size_t start = 0;
  bool logged = true;
  while (line.size() - start > MAX_LOG_LINE_BYTES + 1) {
    const std::string_view rest(line.data() + start, line.size() - start);
    const std::size_t cut = utf8_cut_before(rest, MAX_LOG_LINE_BYTES);
    if (!is_valid_utf8(rest.substr(0, cut))) {
      logged = false;
      break;
    }
    batch.add(rest.substr(0, cut));
    start += cut;
  }
  batch.log();
  line.erase(0, start);
  return logged;
}

// Reads and drops everything up to the end of the stream. Closing the pipe
// instead would make the child's next write to standard error raise
// SIGPIPE, which ends a program that has not chosen otherwise.
void discard_rest(platform::NativeHandle pipe, std::span<std::byte> fill) {
  for (;;) {
    const platform::ReadResult read = platform::read_some(pipe, fill);
    if (read.failed || read.bytes == 0) return;
  }
}

}  // namespace

void read_stderr_lines(platform::UniqueHandle pipe, LogBuffer& log) {
  const auto buffer = std::make_unique<char[]>(STDERR_READ_BUFFER_BYTES);
  const auto fill = std::as_writable_bytes(std::span<char>(buffer.get(), STDERR_READ_BUFFER_BYTES));
  std::string line;  // the start of a line that began in an earlier fill
  EntryBatch batch(log);

  for (;;) {
    const platform::ReadResult read = platform::read_some(pipe.get(), fill);
    if (read.failed) return;  // the partial line is dropped
    if (read.bytes == 0) {
      // End of stream: a last piece without "\n" is a line of its own.
      if (!line.empty()) add_in_pieces(line, batch, Checked::no);
      batch.log();  // the pieces before a bad one stay logged
      return;
    }
    std::string_view unread(buffer.get(), read.bytes);
    const std::size_t first_newline = unread.find('\n');
    if (first_newline == std::string_view::npos) {
      line.append(unread);
      if (!log_leading_pieces(line, batch)) return discard_rest(pipe.get(), fill);
      continue;
    }
    bool logged = true;
    if (!line.empty()) {
      line.append(unread.substr(0, first_newline));
      logged = add_in_pieces(without_carriage_return(line), batch, Checked::no);
      unread.remove_prefix(first_newline + 1);
    }
    const std::size_t last_newline = unread.rfind('\n');
    if (logged && last_newline != std::string_view::npos) {
      logged = add_finished_lines(unread.substr(0, last_newline + 1), batch);
      unread.remove_prefix(last_newline + 1);
    }
    batch.log();  // the lines before a bad one are logged all the same
    if (!logged) return discard_rest(pipe.get(), fill);
    line.assign(unread);
    if (!log_leading_pieces(line, batch)) return discard_rest(pipe.get(), fill);
  }
}

}  // namespace zelvora
