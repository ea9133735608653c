// The standard-error reader's loop (rules in stderr_reader.hpp).
// Thread safety: runs on its own thread; shares only the log.

#include "hub/stderr_reader.hpp"

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "text/utf8.hpp"

namespace zelvora {
namespace {

// Logs `text` in entries of at most MAX_LOG_LINE_BYTES, cut between
// characters. False, and nothing more logged, at the first piece that is
// not UTF-8.
bool append_in_pieces(std::string_view text, LogBuffer& log) {
  while (text.size() > MAX_LOG_LINE_BYTES) {
    const std::size_t cut = utf8_cut_before(text, MAX_LOG_LINE_BYTES);
    if (!is_valid_utf8(text.substr(0, cut))) return false;
    log.append_text(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  if (!is_valid_utf8(text)) return false;
  log.append_text(text);
  return true;
}

// A line that ended with "\n" (not included): one "\r" before it goes too.
bool append_finished_line(std::string_view line, LogBuffer& log) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return append_in_pieces(line, log);
}

// While an unfinished line holds more than a full entry plus one byte (which
// may be the "\r" of a "\r\n" still to come, and then is no part of the
// entry), logs full-size pieces from its front. False when one is not UTF-8.
bool append_leading_pieces(std::string& line, LogBuffer& log) {
  std::size_t start = 0;
  while (line.size() - start > MAX_LOG_LINE_BYTES + 1) {
    const std::string_view rest(line.data() + start, line.size() - start);
    const std::size_t cut = utf8_cut_before(rest, MAX_LOG_LINE_BYTES);
    if (!is_valid_utf8(rest.substr(0, cut))) return false;
    log.append_text(rest.substr(0, cut));
    start += cut;
  }
  line.erase(0, start);
  return true;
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

  for (;;) {
    const platform::ReadResult read = platform::read_some(pipe.get(), fill);
    if (read.failed) return;  // the partial line is dropped
    if (read.bytes == 0) {
      // End of stream: a last piece without "\n" is a line of its own.
      if (!line.empty()) append_in_pieces(line, log);
      return;
    }
    std::string_view unread(buffer.get(), read.bytes);
    while (!unread.empty()) {
      const std::size_t newline = unread.find('\n');
      if (newline == std::string_view::npos) {
        line.append(unread);
        if (!append_leading_pieces(line, log)) return discard_rest(pipe.get(), fill);
        break;
      }
      bool logged = false;
      if (line.empty()) {
        logged = append_finished_line(unread.substr(0, newline), log);  // straight from the buffer
      } else {
        line.append(unread.substr(0, newline));
        logged = append_finished_line(line, log);
        line.clear();
      }
      if (!logged) return discard_rest(pipe.get(), fill);
      unread.remove_prefix(newline + 1);
    }
  }
}

}  // namespace zelvora
