// The system log on Linux: the journal's native socket, else standard error
// (see system_log.hpp).
// Thread safety: write() opens its own socket; standard error takes one
// write per record.

#include "platform/system_log.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/handle.hpp"

namespace zelvora::platform {
namespace {

constexpr std::string_view IDENTIFIER = "zelvora-helper";
constexpr const char* JOURNAL_SOCKET = "/run/systemd/journal/socket";

// Whether JOURNAL_STREAM ("<device>:<inode>") names standard error.
bool standard_error_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  struct stat status {};
  if (::fstat(STDERR_FILENO, &status) != 0) return false;
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) == stream;
}

void append_field(std::string& entry, std::string_view name, std::string_view value) {
  entry += name;
  if (value.find('\n') == std::string_view::npos) {
    entry += '=';
    entry += value;
  } else {
    entry += '\n';
    std::uint64_t length = value.size();
    for (int i = 0; i < 8; ++i) {
      entry += static_cast<char>(length & 0xFFU);
      length >>= 8;
    }
    entry += value;
  }
  entry += '\n';
}

bool send_to_journal(const std::string& socket_path, const std::string& entry) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  UniqueHandle journal{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (!journal) return false;
  return ::sendto(static_cast<int>(journal.get()), entry.data(), entry.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&address), sizeof address) == static_cast<ssize_t>(entry.size());
}

void write_to_standard_error(const LogRecord& record) {
  const std::string line = standard_error_line(record);
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

// One record in the journal's native form: "NAME=value\n" per field, or for
// a value holding a newline "NAME\n", its length as 64-bit little-endian,
// the value and "\n".
std::string journal_entry(const LogRecord& record, std::string_view identifier) {
  std::string entry;
  append_field(entry, "MESSAGE", record.message);
  append_field(entry, "PRIORITY", std::to_string(static_cast<int>(record.priority)));
  append_field(entry, "SYSLOG_IDENTIFIER", identifier);
  for (const LogField& field : record.fields) append_field(entry, field.name, field.value);
  return entry;
}

}  // namespace

// A socket is opened for each record: nothing stays open between records.
struct SystemLog::Sink {
  std::string journal_socket;
};

SystemLog SystemLog::for_service() { return SystemLog(standard_error_is_journal() ? JOURNAL_SOCKET : ""); }

SystemLog::SystemLog(std::string destination) : sink_(std::make_shared<const Sink>(Sink{std::move(destination)})) {}

const std::string& SystemLog::destination() const noexcept { return sink_->journal_socket; }

void SystemLog::write(const LogRecord& record) const {
  if (!sink_->journal_socket.empty() && send_to_journal(sink_->journal_socket, journal_entry(record, IDENTIFIER))) {
    return;
  }
  write_to_standard_error(record);
}

void SystemLog::write_to_log_alone(const LogRecord& record) const {
  if (!sink_->journal_socket.empty()) send_to_journal(sink_->journal_socket, journal_entry(record, IDENTIFIER));
}

}  // namespace zelvora::platform
