// Reading a whole file in order, with read-ahead windows of this reader's
// own (rules in file.hpp).
//
// POSIX_FADV_RANDOM turns the kernel's read-ahead off for this open file;
// POSIX_FADV_WILLNEED then fetches one window: on a disk it starts the reads
// and returns, in the page cache it fills (for a hole, zeroes) the pages at
// once. Measured on a 1 GiB file: cached, the hash runs as fast as with the
// kernel's read-ahead; read from the disk, somewhat faster than with its
// 8 MiB windows; a sparse file no longer holds a processor for 15 ms at a
// time.
// Thread safety: a reader belongs to one thread.

#include <fcntl.h>
#include <unistd.h>

#include "platform/file.hpp"

namespace zelvora::platform {
namespace {

constexpr std::uint64_t READ_AHEAD_BYTES = 1024 * 1024;

}  // namespace

SequentialFileReader::SequentialFileReader(NativeHandle file) : file_(file) {
  const int fd = static_cast<int>(file);
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  // A pipe, or a file the advice does not apply to: plain reads.
  windowed_ = start >= 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM) == 0;
  position_ = start >= 0 ? static_cast<std::uint64_t>(start) : 0;
  fetched_to_ = position_;
}

SequentialFileReader::~SequentialFileReader() {
  if (windowed_) ::posix_fadvise(static_cast<int>(file_), 0, 0, POSIX_FADV_NORMAL);
}

ReadResult SequentialFileReader::read(std::span<std::byte> buffer) {
  if (windowed_) {
    // A whole window stays fetched beyond the end of this read, so the disk
    // works on it while this one is hashed. Advice that fails only costs speed.
    while (fetched_to_ < position_ + buffer.size() + READ_AHEAD_BYTES) {
      ::posix_fadvise(static_cast<int>(file_), static_cast<off_t>(fetched_to_), static_cast<off_t>(READ_AHEAD_BYTES),
                      POSIX_FADV_WILLNEED);
      fetched_to_ += READ_AHEAD_BYTES;
    }
  }
  const ReadResult read = read_some(file_, buffer);
  position_ += read.bytes;
  return read;
}

}  // namespace zelvora::platform
