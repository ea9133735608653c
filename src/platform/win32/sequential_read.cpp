// Reading a whole file in order (rules in file.hpp): plain reads, with the
// system's own read-ahead.
// Thread safety: a reader belongs to one thread.

#include <windows.h>

#include "platform/file.hpp"

namespace zelvora::platform {

SequentialFileReader::SequentialFileReader(NativeHandle file) : file_(file) {}

SequentialFileReader::~SequentialFileReader() = default;

ReadResult SequentialFileReader::read(std::span<std::byte> buffer) { return read_some(file_, buffer); }

}  // namespace zelvora::platform
