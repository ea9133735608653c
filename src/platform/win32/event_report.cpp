// A record as an event, and the call that reports it (see event_report.hpp).
// Thread safety: pure functions, and one ReportEventW call per record.

#include "platform/win32/event_report.hpp"

#include <sddl.h>

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "event_messages.h"
#include "platform/win32/win32_text.hpp"

namespace zelvora::platform::win32 {
namespace {

// The journal's name of the message, used here for the record's message
// itself among its fields.
constexpr char MESSAGE[] = "MESSAGE";
constexpr std::string_view EMPTY = "-";

// One insertion string: the value of the first of `fields` that the record
// has and that is not empty, else `absent`.
struct Insertion {
  // The array always has two slots; a one-field insertion leaves the second an empty view, which
  // insertion_value skips.
  std::array<std::string_view, 2> fields;
  std::string_view absent = EMPTY;
};

constexpr Insertion CALLER{{log_field::CALLER_SID}, "unknown"};
// The account name wins when the record has one, else the reason takes the same placeholder; with
// neither, the string is "-".
constexpr Insertion ACCOUNT_OR_REASON{{log_field::CALLER_NAME, log_field::CALLER_UNKNOWN_REASON}};
constexpr Insertion PROTOCOL{{log_field::PROTOCOL}};
constexpr Insertion PEER_PORT{{log_field::PEER_PORT}};
constexpr Insertion RESULT{{log_field::CONTROL_RESULT}};
constexpr Insertion POLICY{{log_field::CONTROL_POLICY}};
constexpr Insertion PATH{{log_field::PROGRAM_PATH}};
constexpr Insertion ARGUMENT_LENGTH{{log_field::ARGUMENT_LENGTH}};
constexpr Insertion WHOLE_MESSAGE{{MESSAGE}};

// The strings of each event, in the order of its message's %1, %2, ...
std::vector<Insertion> insertions_of(LogEvent event) {
  switch (event) {
    case LogEvent::listening:
      return {{{log_field::LISTEN_ADDRESS}}, {{log_field::SERVICE_VERSION}}, {{log_field::ACCEPTED_DIGEST}}, POLICY};
    case LogEvent::start_allowed:
      return {CALLER, ACCOUNT_OR_REASON, PROTOCOL, PEER_PORT, RESULT, PATH, ARGUMENT_LENGTH};
    case LogEvent::stop_allowed: return {CALLER, ACCOUNT_OR_REASON, PROTOCOL, PEER_PORT, RESULT};
    case LogEvent::start_refused:
      return {CALLER, ACCOUNT_OR_REASON, PROTOCOL, PEER_PORT, POLICY, PATH, ARGUMENT_LENGTH};
    case LogEvent::stop_refused: return {CALLER, ACCOUNT_OR_REASON, PROTOCOL, PEER_PORT, POLICY};
    case LogEvent::stopping:
    case LogEvent::message: break;
  }
  // Stopping and plain messages have no fields of their own to show, so the whole text becomes %1.
  return {WHOLE_MESSAGE};
}

// The event decides first; the priority picks the ID only for a plain message. So a start_refused
// record keeps EVENT_START_REFUSED at any priority, which then shows only in event_type.
DWORD event_id(const LogRecord& record) {
  switch (record.event) {
    case LogEvent::listening: return EVENT_SERVICE_LISTENING;
    case LogEvent::stopping: return EVENT_SERVICE_STOPPING;
    case LogEvent::start_allowed: return EVENT_START_ALLOWED;
    case LogEvent::stop_allowed: return EVENT_STOP_ALLOWED;
    case LogEvent::start_refused: return EVENT_START_REFUSED;
    case LogEvent::stop_refused: return EVENT_STOP_REFUSED;
    case LogEvent::message: break;
  }
  switch (record.priority) {
    case LogPriority::error: return EVENT_SERVICE_ERROR;
    case LogPriority::warning: return EVENT_SERVICE_WARNING;
    case LogPriority::notice:
    case LogPriority::info: break;
  }
  return EVENT_SERVICE_NOTE;
}

WORD event_type(LogPriority priority) {
  switch (priority) {
    case LogPriority::error: return EVENTLOG_ERROR_TYPE;
    case LogPriority::warning: return EVENTLOG_WARNING_TYPE;
    case LogPriority::notice:
    case LogPriority::info: break;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

// The first field of that name wins. A missing field and an empty one look alike to the caller,
// and MESSAGE is answered from the record itself before its fields are searched.
std::string_view field_value(const LogRecord& record, std::string_view name) {
  if (name == MESSAGE) return record.message;
  for (const LogField& field : record.fields) {
    if (field.name == name) return field.value;
  }
  return {};
}

// The result is a view, so the record must outlive its use.
std::string_view insertion_value(const LogRecord& record, const Insertion& insertion) {
  for (std::string_view name : insertion.fields) {
    if (name.empty()) continue;
    const std::string_view value = field_value(record, name);
    if (!value.empty()) return value;
  }
  return insertion.absent;
}

// UTF-16 for the event log: invalid UTF-8 becomes U+FFFD (a record is never
// dropped for its bytes), as does a NUL, which would end the string early;
// cut to MAX_INSERTION_UNITS, never inside a surrogate pair.
std::wstring insertion_text(std::string_view utf8) {
  std::wstring text;
  // MultiByteToWideChar fails on a length of zero, so empty input skips it and stays empty text.
  if (!utf8.empty()) {
    // The first call only measures. The length is passed explicitly, so no terminator is counted
    // and size is exactly the text's units.
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    text.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), size);
  }
  for (wchar_t& unit : text) {
    if (unit == L'\0') unit = L'\xFFFD';
  }
  if (text.size() > MAX_INSERTION_UNITS) {
    constexpr std::wstring_view CUT_MARK = L"...";
    // The mark counts towards the limit: 4096 - 3 keeps 4093 units. If the unit at index 4092 is a
    // high surrogate, its other half would be cut off, so 4092 are kept and the result has 4095.
    std::size_t keep = MAX_INSERTION_UNITS - CUT_MARK.size();
    if (IS_HIGH_SURROGATE(text[keep - 1])) --keep;
    text.resize(keep);
    text += CUT_MARK;
  }
  return text;
}

// ConvertStringSidToSidW allocates the SID with LocalAlloc, so LocalFree must release it.
struct LocalMemory {
  void operator()(void* memory) const noexcept { ::LocalFree(memory); }
};

}  // namespace

EventReport event_report(const LogRecord& record) {
  EventReport report;
  report.type = event_type(record.priority);
  report.id = event_id(record);
  // Each insertion gives exactly one string, "-" or "unknown" standing in for a missing value, so
  // later placeholders never shift.
  for (const Insertion& insertion : insertions_of(record.event)) {
    report.strings.push_back(insertion_text(insertion_value(record, insertion)));
  }
  report.user_sid = std::string(field_value(record, log_field::CALLER_SID));
  return report;
}

bool report_event(HANDLE source, const EventReport& report, ReportEventFunction report_call) {
  PSID sid = nullptr;
  if (!report.user_sid.empty()) {
    const std::wstring text = insertion_text(report.user_sid);
    // A SID that does not convert costs the event its user, not the event itself.
    if (!::ConvertStringSidToSidW(text.c_str(), &sid)) sid = nullptr;
  }
  const std::unique_ptr<void, LocalMemory> owned_sid(sid);
  std::vector<LPCWSTR> strings;
  strings.reserve(report.strings.size());
  // These pointers borrow from report.strings, which must stay unchanged until report_call
  // returns.
  for (const std::wstring& text : report.strings) strings.push_back(text.c_str());
  return report_call(source, report.type, 0, report.id, sid, static_cast<WORD>(strings.size()), 0, strings.data(),
                     nullptr) != FALSE;
}

EventSource::EventSource(const std::string& name) {
  const std::optional<std::wstring> wide = to_utf16(name);
  // A NUL inside the name would end it early at c_str() and register another source. Such a name,
  // an empty one or one that is not UTF-8 leaves handle_ null.
  if (wide && !wide->empty() && wide->find(L'\0') == std::wstring::npos)
    handle_ = ::RegisterEventSourceW(nullptr, wide->c_str());
}

EventSource::~EventSource() {
  if (handle_ != nullptr) ::DeregisterEventSource(handle_);
}

}  // namespace zelvora::platform::win32
