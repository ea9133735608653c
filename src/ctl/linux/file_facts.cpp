// What the caller can find out about a file on Linux: looked at through an
// O_PATH descriptor first (no open with side effects), read only when it is a
// regular file, through that same descriptor.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ctl/file_digest.hpp"
#include "ctl/local_system.hpp"

namespace zelvora::ctl {
namespace {

std::string kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

}  // namespace

FileFacts inspect_file(const std::string& path, const std::string& service_account) {
  FileFacts facts;
  const platform::UniqueHandle file{::open(path.c_str(), O_PATH | O_CLOEXEC)};
  if (!file) {
    const int error = errno;
    facts.state = error == ENOENT || error == ENOTDIR ? FileFacts::State::missing : FileFacts::State::cannot_open;
    facts.problem = platform::describe_os_error({static_cast<std::uint32_t>(error)});
    return facts;
  }
  struct stat status {};
  if (::fstat(static_cast<int>(file.get()), &status) != 0 || !S_ISREG(status.st_mode)) {
    facts.state = FileFacts::State::not_regular;
    facts.problem = kind_of(status.st_mode);
    return facts;
  }
  facts.state = FileFacts::State::regular;
  facts.location = platform::check_location(file.get(), service_account);

  const std::string reopen = "/proc/self/fd/" + std::to_string(file.get());
  const platform::UniqueHandle readable{::open(reopen.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (!readable) {
    facts.read_problem = platform::describe_os_error({static_cast<std::uint32_t>(errno)});
    return facts;
  }
  facts.sha256 = sha256_hex(readable.get());
  if (!facts.sha256) facts.read_problem = platform::describe_os_error({static_cast<std::uint32_t>(errno)});
  return facts;
}

}  // namespace zelvora::ctl
