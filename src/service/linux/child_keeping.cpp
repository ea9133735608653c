// Keeping the held child across a restart (rules in child_keeping.hpp).
// Thread safety: see child_keeping.hpp.

#include "service/linux/child_keeping.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace zelvora::service {
namespace {

// A record is read whole; a real one is a few hundred bytes.
constexpr std::size_t MAX_RECORD_BYTES = 64 * 1024;

// Text and newline are joined first so that they go out in one write. A failed write is dropped,
// as standard error is the only place these lines go.
void log_line(const std::string& text) {
  const std::string line = text + "\n";
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

// A sealed memory file holding `text`: nobody can change it once stored.
platform::UniqueHandle sealed_text(const std::string& text) {
  // Without MFD_ALLOW_SEALING the F_ADD_SEALS call below would fail.
  platform::UniqueHandle file{::memfd_create("zelvora-child-record", MFD_CLOEXEC | MFD_ALLOW_SEALING)};
  if (!file) return {};
  const int fd = static_cast<int>(file.get());
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
  // The seals come after the write because F_SEAL_WRITE forbids writing; F_SEAL_SEAL then keeps
  // the set of seals fixed.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) return {};
  return file;
}

std::optional<std::string> read_descriptor(platform::NativeHandle handle) {
  // One byte more than the limit, so that an oversized record shows: 65,536 bytes are accepted,
  // 65,537 are refused.
  std::string text(MAX_RECORD_BYTES + 1, '\0');
  ssize_t got = 0;
  do {
    // Reads from offset 0 whatever the file position is. A descriptor from the store shares the
    // position that sealed_text left at the end of the text, where a plain read would find
    // nothing.
    got = ::pread(static_cast<int>(handle), text.data(), text.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0 || static_cast<std::size_t>(got) > MAX_RECORD_BYTES) return std::nullopt;
  text.resize(static_cast<std::size_t>(got));
  return text;
}

// The runtime directory's record, only when nobody but this process's user
// could have written it: the file and its directory are owned by the
// effective user and writable by nobody else. nullopt (with a line) otherwise.
std::optional<std::string> read_trusted_record(const std::filesystem::path& file) {
  // O_NOFOLLOW refuses a symbolic link in the file's place. The tests below use fstat on this
  // descriptor, so the file examined is the one that is read.
  platform::UniqueHandle opened{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (!opened) {
    // A file that does not exist only means that no child was recorded, so it gets no line.
    if (errno != ENOENT) log_line("The recorded child in " + file.string() + " cannot be read; it is not taken back");
    return std::nullopt;
  }
  struct stat file_status {};
  struct stat directory_status {};
  // The directory counts as well as the file, since whoever can write there can replace the file.
  // Mode 0600 passes; 0660 fails on S_IWGRP.
  const bool owned = ::fstat(static_cast<int>(opened.get()), &file_status) == 0 &&
                     ::stat(file.parent_path().c_str(), &directory_status) == 0 && S_ISREG(file_status.st_mode) &&
                     file_status.st_uid == ::geteuid() && directory_status.st_uid == ::geteuid() &&
                     (file_status.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                     (directory_status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (!owned) {
    log_line("The recorded child in " + file.string() +
             " could have been written by another user; it is discarded and not acted on");
    return std::nullopt;
  }
  return read_descriptor(opened.get());
}

// Keeps the child in up to two places, each used only when keeping_ names it; with neither,
// nothing is kept. A failure while keeping is logged and not returned, so the caller does not
// learn of it.
class LinuxChildKeeper final : public ChildKeeper {
 public:
  explicit LinuxChildKeeper(ChildKeeping keeping) : keeping_(std::move(keeping)) {}

  void keep(const ChildRecord& record, platform::NativeHandle process, platform::NativeHandle stderr_read) override {
    const std::string text = render_child_record(record);
    if (keeping_.store) {
      // systemd lets several descriptors share one name, so the previous child's must go first or
      // they would come back mixed with the new ones.
      forget_stored();
      store(CHILD_PIDFD_NAME, process);
      if (stderr_read != platform::INVALID_NATIVE_HANDLE) store(CHILD_STDERR_NAME, stderr_read);
      const platform::UniqueHandle sealed = sealed_text(text);
      if (sealed) {
        store(CHILD_RECORD_NAME, sealed.get());
      } else {
        // The pidfd may now be stored without a record. take_back_from_store treats that as
        // incomplete, and the record file written below can still be used.
        log_line("The child's record cannot be made for the descriptor store");
      }
    }
    if (keeping_.runtime_directory) write_record_file(text);
  }

  void forget() override {
    if (keeping_.store) forget_stored();
    if (keeping_.runtime_directory) {
      std::error_code ignored;
      // The error_code form does not throw, and a file that is already gone is no error.
      std::filesystem::remove(*keeping_.runtime_directory / CHILD_RECORD_FILE, ignored);
    }
  }

 private:
  // Requires keeping_.store, which both callers of the store functions test first. For the pidfd
  // the message is "FDSTORE=1\nFDNAME=child-pidfd".
  void store(std::string_view name, platform::NativeHandle descriptor) {
    const std::string message = "FDSTORE=1\nFDNAME=" + std::string(name);
    if (auto error = send_notification_with_descriptor(*keeping_.store, message, descriptor)) {
      log_line("The child's " + std::string(name) + " cannot be stored with the service manager: " +
               std::string(error->call) + ": " + platform::describe_os_error(error->error));
    }
  }

  void forget_stored() {
    for (std::string_view name : {CHILD_PIDFD_NAME, CHILD_STDERR_NAME, CHILD_RECORD_NAME}) {
      send_notification(*keeping_.store, "FDSTOREREMOVE=1\nFDNAME=" + std::string(name));
    }
  }

  // Written beside and renamed over, so a reader sees the old or the new record whole.
  void write_record_file(const std::string& text) {
    const std::filesystem::path file = *keeping_.runtime_directory / CHILD_RECORD_FILE;
    const std::filesystem::path temporary = file.string() + ".new";
    bool written = false;
    {
      // Mode 0600 meets the permission test in read_trusted_record, and O_TRUNC empties a ".new"
      // file left by an interrupted write. The enclosing block closes the file before it is
      // renamed.
      platform::UniqueHandle out{
          ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
      written =
          out && ::write(static_cast<int>(out.get()), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // A short write counts as a failure, so a partial record never replaces the old one.
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
      log_line("The child's record cannot be written to " + file.string() + ": " +
               platform::describe_os_error(platform::OsError{static_cast<std::uint32_t>(errno)}));
      ::unlink(temporary.c_str());
    }
  }

  ChildKeeping keeping_;
};

// Takes the descriptor named `name` out of `passed`.
platform::UniqueHandle take_named(std::vector<PassedDescriptor>& passed, std::string_view name) {
  for (auto it = passed.begin(); it != passed.end(); ++it) {
    if (it->name == name) {
      // The descriptor is moved out before erase destroys its element, and the return avoids using
      // the iterator that erase made invalid. A second descriptor of the same name stays in
      // `passed`.
      platform::UniqueHandle fd = std::move(it->fd);
      passed.erase(it);
      return fd;
    }
  }
  return {};
}

// Absent text gives nullopt without a line; text that does not parse gives nullopt and a line with
// the reason.
std::optional<ChildRecord> parse_or_log(const std::optional<std::string>& text, const std::string& where) {
  if (!text) return std::nullopt;
  auto parsed = parse_child_record(*text);
  if (auto* why = std::get_if<std::string>(&parsed)) {
    log_line(control::discarded_record_line(where, *why));
    return std::nullopt;
  }
  return std::get<ChildRecord>(std::move(parsed));
}

// From the descriptor store: the pidfd and the record must both have come
// back, and the pidfd's process must be the recorded one.
bool take_back_from_store(std::vector<PassedDescriptor>& passed) {
  // All three leave `passed` before any test, so every early return below closes them.
  platform::UniqueHandle pidfd = take_named(passed, CHILD_PIDFD_NAME);
  platform::UniqueHandle stderr_read = take_named(passed, CHILD_STDERR_NAME);
  platform::UniqueHandle record_file = take_named(passed, CHILD_RECORD_NAME);
  // A standard-error pipe alone counts as nothing stored and gets no line. Below, a missing pipe
  // is accepted, because keep stores one only when it has it.
  if (!pidfd && !record_file) return false;
  const std::string where = "the descriptor store";
  if (!pidfd || !record_file) {
    log_line("The child's descriptors came back from the store incomplete; they are discarded and not acted on");
    return false;
  }
  const std::optional<ChildRecord> record = parse_or_log(read_descriptor(record_file.get()), where);
  if (!record) return false;
  // An id can be reused by another process, so the pidfd is compared with the record before the
  // child is handed on.
  if (std::optional<std::string> mismatch = mismatch_with(*record, pidfd.get())) {
    log_line(control::refused_record_line(*record, where, *mismatch));
    return false;
  }
  return control::take_back_held_child(*record, std::move(pidfd), std::move(stderr_read));
}

bool take_back_from_runtime_directory(const std::filesystem::path& directory) {
  const std::filesystem::path file = directory / CHILD_RECORD_FILE;
  const std::optional<std::string> text = read_trusted_record(file);
  if (!text) return false;
  // No descriptors come with this record, so the text alone is passed on. A returned string is the
  // reason for refusal; nullopt means the child was taken back.
  if (std::optional<std::string> refusal = control::take_back_recorded_child(*text, file.string())) {
    log_line(*refusal);
    return false;
  }
  return true;
}

}  // namespace

ChildKeeping child_keeping_from_environment(const std::optional<NotifyAddress>& notify) {
  ChildKeeping keeping;
  const char* store_size = std::getenv("FDSTORE");
  unsigned long size = 0;
  if (notify && store_size != nullptr) {
    const std::string_view text(store_size);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
    // The whole value must be a number above zero: "512" turns the store on, while "0", "12x",
    // "-1" and an empty value leave it off.
    if (error == std::errc{} && end == text.data() + text.size() && size > 0) keeping.store = notify;
  }
  if (const char* directories = std::getenv("RUNTIME_DIRECTORY"); directories != nullptr && *directories == '/') {
    const std::string_view text(directories);
    // "/run/a:/run/b" gives "/run/a"; without a colon, find returns npos and substr keeps the
    // whole value.
    keeping.runtime_directory = std::filesystem::path(std::string(text.substr(0, text.find(':'))));
  }
  return keeping;
}

std::shared_ptr<ChildKeeper> make_child_keeper(const ChildKeeping& keeping) {
  return std::make_shared<LinuxChildKeeper>(keeping);
}

void take_back_child(std::vector<PassedDescriptor>& passed, const ChildKeeping& keeping) {
  // The store is tried first because only it can return the standard-error pipe. A success returns
  // before the forget below, so what was kept stays in place.
  if (take_back_from_store(passed)) return;
  if (keeping.runtime_directory && take_back_from_runtime_directory(*keeping.runtime_directory)) return;
  // Nothing was taken back: what was kept goes, so it is never acted on later.
  make_child_keeper(keeping)->forget();
}

}  // namespace zelvora::service
