#pragma once
// The system's log, for records an administrator reads later: the audit of
// starts and stops and the service's own life. Linux: the journal's native
// protocol (one datagram of FIELD=value entries, so that records can be
// found by field) when the service's standard error is the journal's, and
// otherwise, or when the journal cannot take the record, one line on
// standard error with the "<N>" priority prefix the journal also reads.
//
// Thread safety: a SystemLog is immutable; write() may be called from any
// thread at once, and each record is written whole, in one call.

#include <string>
#include <vector>

namespace zelvora::platform {

// syslog(3) priorities.
enum class LogPriority { error = 3, warning = 4, notice = 5, info = 6 };

// A structured field: the name in capitals, digits and underscores, not
// starting with an underscore; the value any bytes.
struct LogField {
  std::string name;
  std::string value;
};

struct LogRecord {
  LogPriority priority = LogPriority::info;
  std::string message;  // single-line, complete by itself (the fallback writes only this)
  std::vector<LogField> fields;
};

class SystemLog {
 public:
  // The service's log: the journal when the process's standard error is
  // connected to it (JOURNAL_STREAM names it), else standard error.
  static SystemLog for_service();
  // Records go to the journal socket at `journal_socket`, or to standard
  // error alone when it is empty.
  explicit SystemLog(std::string journal_socket) : journal_socket_(std::move(journal_socket)) {}

  // Writes `record`; never fails (a record nobody can take is dropped).
  void write(const LogRecord& record) const;

  const std::string& journal_socket() const noexcept { return journal_socket_; }

 private:
  std::string journal_socket_;
};

// `record` as one line for standard error: "<N>" (its priority, as the
// journal reads such a prefix), its message with line breaks made spaces,
// and a line feed.
std::string standard_error_line(const LogRecord& record);

}  // namespace zelvora::platform
