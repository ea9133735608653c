#pragma once
// A system-log record as an event of the Application event log: its type,
// its event ID in the service's message table (event_messages.mc), its
// insertion strings and its user; and the ReportEventW call that writes it
// through an event source, with the event source's one owner.
//
// Thread safety: event_report and report_event are pure apart from the call
// they make; an EventSource is a value with one owner, whose handle may be
// reported through from any thread at once.

#include <windows.h>

#include <string>
#include <vector>

#include "platform/system_log.hpp"

namespace zelvora::platform::win32 {

// Longest insertion string, in UTF-16 code units: a longer one is cut, and
// ends with "...". The event log takes about 32,000 per string and 64 KiB
// for the whole event; seven strings of this length fit.
inline constexpr std::size_t MAX_INSERTION_UNITS = 4096;

struct EventReport {
  WORD type = EVENTLOG_INFORMATION_TYPE;  // from the priority: error, warning, else information
  DWORD id = 0;                           // an EVENT_* of event_messages.h
  std::vector<std::wstring> strings;      // %1, %2, ... of the ID's message; "-" for an empty one
  std::string user_sid;                   // the caller's SID ("S-1-5-..."); empty: the event names no user
};

// The event for `record`: the ID of its LogEvent (a plain message: the ID of
// its priority), the strings its message uses taken from the record's fields
// (the caller's SID, else "unknown"; the account name, else why the caller is
// unknown; protocol, peer port, result or policy; path and argument length)
// and, when the record names a caller's SID, that SID as the event's user.
EventReport event_report(const LogRecord& record);

// ReportEventW's signature, so that a test can see the call's arguments.
using ReportEventFunction = BOOL(WINAPI*)(HANDLE, WORD, WORD, DWORD, PSID, WORD, DWORD, LPCWSTR*, LPVOID);

// Writes `report` through `source` with `report_call` (category 0, no binary
// data); the user SID converted with ConvertStringSidToSidW, or no user when
// it does not convert. Returns whether the call succeeded.
bool report_event(HANDLE source, const EventReport& report, ReportEventFunction report_call = ::ReportEventW);

// The one owner of a registered event source: RegisterEventSourceW on the
// local machine, DeregisterEventSource at the end. An unregistered name still
// gets a handle (Windows then shows the events without their message text).
class EventSource {
 public:
  // Registers `name`; get() is null when that fails.
  explicit EventSource(const std::string& name);
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;
  ~EventSource();

  HANDLE get() const noexcept { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace zelvora::platform::win32
