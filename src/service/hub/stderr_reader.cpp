// The standard-error reader's loop (rules in stderr_reader.hpp).
// Thread safety: runs on its own thread; shares only the log.

#include "service/hub/stderr_reader.hpp"

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "service/hub/utf8.hpp"

namespace zelvora {
namespace {

// Logs `text` as one entry; false when it is not UTF-8.
bool append_entry(std::string_view text, LogBuffer& log) {
  if (!is_valid_utf8(text)) return false;
  std::string entry;
  entry.reserve(text.size() + 1);  // room for the log's "\n": one allocation
  entry.assign(text);
  log.append(std::move(entry));
  return true;
}

// Logs full-size pieces from the front of `line` while more than
// MAX_LOG_LINE_BYTES + `tail` bytes remain. An unfinished line keeps a tail
// of one byte: it may be the "\r" of a "\r\n" still to come, which is not
// part of the entry. False when a piece is not UTF-8.
bool append_leading_pieces(std::string& line, std::size_t tail, LogBuffer& log) {
  std::size_t start = 0;
  while (line.size() - start > MAX_LOG_LINE_BYTES + tail) {
    const std::string_view rest(line.data() + start, line.size() - start);
    const std::size_t cut = utf8_cut_before(rest, MAX_LOG_LINE_BYTES);
    if (!append_entry(rest.substr(0, cut), log)) return false;
    start += cut;
  }
  line.erase(0, start);
  return true;
}

}  // namespace

void read_stderr_lines(platform::UniqueHandle pipe, LogBuffer& log) {
  const auto buffer = std::make_unique<char[]>(STDERR_READ_BUFFER_BYTES);
  std::size_t position = 0;
  std::size_t filled = 0;
  std::string line;

  for (;;) {
    line.clear();
    bool ended_by_newline = false;
    while (!ended_by_newline) {
      if (position == filled) {
        const platform::ReadResult read = platform::read_some(
            pipe.get(), std::as_writable_bytes(std::span<char>(buffer.get(), STDERR_READ_BUFFER_BYTES)));
        if (read.failed) return;
        if (read.bytes == 0) break;  // end of stream
        position = 0;
        filled = read.bytes;
      }
      const char* unread = buffer.get() + position;
      const std::size_t available = filled - position;
      const void* newline = std::memchr(unread, '\n', available);
      const std::size_t taken =
          newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - unread) + 1 : available;
      line.append(unread, taken);
      position += taken;
      ended_by_newline = newline != nullptr;
      if (!ended_by_newline && !append_leading_pieces(line, 1, log)) return;
    }

    if (line.empty()) return;  // end of stream with nothing gathered
    if (ended_by_newline) {
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    if (!append_leading_pieces(line, 0, log)) return;
    if (!append_entry(line, log)) return;
    if (!ended_by_newline) return;  // that was the end of the stream
  }
}

}  // namespace zelvora
