#pragma once
// The system's log, for records an administrator reads later: the audit of
// starts and stops and the service's own life. Linux: the journal's native
// protocol (one datagram of FIELD=value entries, so that records can be
// found by field) when the service's standard error is the journal's, and
// otherwise, or when the journal cannot take the record, one line on
// standard error with the "<N>" priority prefix the journal also reads.
// Windows: that line on standard error (for console and test runs), and an
// event in the Application event log from the service's event source, with
// an event ID for what the record reports and its fields as insertion
// strings (platform/win32/event_messages.mc).
//
// Thread safety: a SystemLog is immutable; write() may be called from any
// thread at once, and each record is written whole, in one call. Copies
// share what the log opened (Windows: one registration of the event
// source), which the last copy closes.

#include <memory>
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

// What a record reports, for logs that number their events (the event IDs
// of the Windows event log). A plain line is a `message`.
enum class LogEvent { message, listening, stopping, start_allowed, stop_allowed, start_refused, stop_refused };

// The fields of the service's records, by the names the journal finds them
// under (CALLER_UID=1000); the Windows event log takes its insertion strings
// from them.
namespace log_field {
inline constexpr char CONTROL_ACTION[] = "CONTROL_ACTION";
inline constexpr char CONTROL_DECISION[] = "CONTROL_DECISION";
inline constexpr char CONTROL_RESULT[] = "CONTROL_RESULT";
inline constexpr char CONTROL_POLICY[] = "CONTROL_POLICY";
inline constexpr char CALLER_UID[] = "CALLER_UID";
inline constexpr char CALLER_SID[] = "CALLER_SID";
inline constexpr char CALLER_NAME[] = "CALLER_NAME";
inline constexpr char CALLER_UNKNOWN_REASON[] = "CALLER_UNKNOWN_REASON";
inline constexpr char PROGRAM_PATH[] = "PROGRAM_PATH";
inline constexpr char ARGUMENT_LENGTH[] = "ARGUMENT_LENGTH";
inline constexpr char PEER_PORT[] = "PEER_PORT";
inline constexpr char PROTOCOL[] = "PROTOCOL";
inline constexpr char LISTEN_ADDRESS[] = "LISTEN_ADDRESS";
inline constexpr char SERVICE_VERSION[] = "SERVICE_VERSION";
inline constexpr char ACCEPTED_DIGEST[] = "ACCEPTED_DIGEST";
}  // namespace log_field

struct LogRecord {
  LogPriority priority = LogPriority::info;
  std::string message;  // single-line, complete by itself (the fallback writes only this)
  std::vector<LogField> fields;
  LogEvent event = LogEvent::message;
};

class SystemLog {
 public:
  // The service's log. Linux: the journal when the process's standard error
  // is connected to it (JOURNAL_STREAM names it), else standard error.
  // Windows: the event source named after the service, ZelvoraHelperService.
  static SystemLog for_service();
  // Linux: records go to the journal socket at `destination`; Windows: to
  // the Application event log as the event source `destination`. Empty:
  // standard error alone.
  explicit SystemLog(std::string destination);

  // Writes `record`; never fails (a record nobody can take is dropped).
  void write(const LogRecord& record) const;
  // Writes `record` to the journal or the event log only, never to standard
  // error: for a program that has written its own line there. Nothing when
  // the destination is empty or cannot take it.
  void write_to_log_alone(const LogRecord& record) const;

  const std::string& destination() const noexcept;

 private:
  struct Sink;  // what the backend opened for the destination
  std::shared_ptr<const Sink> sink_;
};

// `record` as one line for standard error: "<N>" (its priority, as the
// journal reads such a prefix), its message with line breaks made spaces,
// and a line feed.
std::string standard_error_line(const LogRecord& record);

}  // namespace zelvora::platform
