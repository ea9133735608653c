#pragma once
// Files and hashing: the file the launch check opens, reads from files and
// pipes, and SHA-256.
//
// Thread safety: every function may be called from any thread at any time;
// a Sha256 object belongs to one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/handle.hpp"

namespace zelvora::platform {

// The 32 bytes of a SHA-256 digest, in digest order.
using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 (FIPS 180-4) through the platform's crypto library.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::byte> bytes);
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Which file a handle refers to: the file system it lives on (Linux st_dev;
// Windows the volume serial number) and its number there (st_ino; the file
// index). Two handles of one file have equal identities.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file behind `handle`; nullopt when the system cannot
// tell.
std::optional<FileIdentity> identify_file(NativeHandle handle);

// A file opened for the launch check: read-only, shielded from writers,
// replacement and deletion for as long as it is held (as far as the OS
// allows), and the very file that launch_child runs.
struct CheckedFile {
  UniqueHandle file;
  // UTF-8. Linux: the real path the location check judged (links resolved),
  // never the caller's text; Windows: `path` made full against the current
  // directory. The launched program's argv[0].
  std::string full_path;
  // The SHA-256 of the content, filled in by the launch check once it has
  // hashed the file. A backend that must run a copy instead of the file
  // itself verifies the copy against it.
  Sha256Digest sha256{};
  // Set when `file` is a sealed memory copy that this service made (Linux,
  // when the file itself cannot be leased): the identity of that copy, so
  // that the launch recognises the copy by what it is. No one can change it.
  std::optional<FileIdentity> sealed_copy = std::nullopt;
  // Whether every local user may read the file (see trusted_location.hpp).
  // The launch check shows the digest of a refused file only then.
  bool readable_by_everyone = false;
  // Linux: the sealed copy's share of the memory that all copies held at
  // once may take; given back when the file is released.
  std::shared_ptr<void> memory_share = nullptr;
};

// Opens `path` (UTF-8, made full against the current directory) for the
// launch check. Nothing is opened for reading before the file has passed the
// look at what it is and where it lies: nullopt when it is not a regular
// file on a local disk, lies where others than administrators and this
// process's account could change it or put a file beside it (see
// trusted_location.hpp), cannot be opened, or is open for writing
// elsewhere. The reason is discarded by design.
std::optional<CheckedFile> open_checked_file(std::string_view path);

// Whether a writer has come for the checked file since it was opened (Linux:
// its lease reads as broken; never for a sealed copy). Windows: never, since
// the file is held without write sharing and a writer is refused outright.
// A writer must not wait for the rest of a hash: see sha256_of_checked_file.
bool writer_waiting(const CheckedFile& file) noexcept;

// One synchronous read of at most buffer.size() bytes from a file or pipe.
// 0 bytes means end of file or end of stream (a broken pipe counts as end).
struct ReadResult {
  std::size_t bytes = 0;
  bool failed = false;
};
ReadResult read_some(NativeHandle handle, std::span<std::byte> buffer);

// Reads one file from its current position to its end, in order: the
// launch check's way through a file. Linux: the reader fetches the file in
// windows of its own, one window ahead of its reads, in place of the
// kernel's read-ahead, whose windows (often megabytes) are each filled in
// one stretch of kernel work that, on a kernel without preemption, keeps
// the processor from the control server for milliseconds, as long as it
// takes to fill (or, for a sparse file, to zero) one. Windows: plain reads.
// Thread safety: one reader belongs to one thread; it does not own `file`.
class SequentialFileReader {
 public:
  explicit SequentialFileReader(NativeHandle file);
  // Leaves the file to the system's own read-ahead again.
  ~SequentialFileReader();
  SequentialFileReader(const SequentialFileReader&) = delete;
  SequentialFileReader& operator=(const SequentialFileReader&) = delete;

  // As read_some: at most buffer.size() bytes, 0 at the end.
  ReadResult read(std::span<std::byte> buffer);

 private:
  NativeHandle file_;
  std::uint64_t position_ = 0;    // where the next read starts
  std::uint64_t fetched_to_ = 0;  // the end of what was asked to be fetched
  bool windowed_ = false;         // whether the reader fetches (else plain reads)
};

// The largest read sha256_of_file makes. Reads of a cached file cost about
// the same per call whatever their size up to here, and the buffer still
// sits in the processor's cache when it is hashed: 128 KiB reads hash a
// cached file some 1.5 times as fast as 4 KiB ones (bench/hub_bench.cpp).
inline constexpr std::size_t FILE_HASH_READ_BYTES = 128 * 1024;

// The file's SHA-256, read from its current position to its end in reads of
// at most FILE_HASH_READ_BYTES through one buffer and a SequentialFileReader.
// nullopt when a read fails, or when `cancelled` is requested (looked at
// before each read: a large file takes seconds). The one routine by which
// the service hashes a file.
std::optional<Sha256Digest> sha256_of_file(NativeHandle file, const std::stop_token& cancelled = {});

// sha256_of_file for the launch check: also nullopt as soon as a writer
// waits for the file (writer_waiting, looked at before each read), so that
// the caller lets the file go at once and the writer waits for one read at
// most.
std::optional<Sha256Digest> sha256_of_checked_file(const CheckedFile& file, const std::stop_token& cancelled = {});

}  // namespace zelvora::platform
