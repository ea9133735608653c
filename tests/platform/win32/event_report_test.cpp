// The system log's events on Windows: each kind of record as its event type,
// event ID, insertion strings and user (a table); the ReportEventW call made
// for it; every event ID's message in the service executable's message table,
// using exactly the strings it is given; and, where the event log keeps its
// records (not under Wine, whose ReportEventW only traces), a written event
// read back.

#include "platform/win32/event_report.hpp"

#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/system_log.hpp"

namespace zelvora::platform::win32 {
namespace {

namespace field = log_field;

// Only its form matters, as converting a SID to and from text looks up no account. The wide
// literals in KNOWN_START_STRINGS and in the tests below repeat it and must change with it.
constexpr char SID[] = "S-1-5-21-1004336348-1177238915-682003330-1001";

// The fixed text shows which events carry the line itself (101 and 300 to 302) and which build
// their strings from the fields: it must turn up in the former only.
LogRecord call(LogEvent event, LogPriority priority, std::vector<LogField> fields) {
  return LogRecord{priority, "the whole line", std::move(fields), event};
}

// The fields stand in another order than the strings: the path is the fourth field but the sixth
// string, so strings must be picked by field name. The action is in none of the strings, and the
// stop cases reuse this list although it says "start": the event alone decides the ID.
const std::vector<LogField> KNOWN_START = {
    {field::CONTROL_ACTION, "start"},  {field::CALLER_SID, SID},
    {field::CALLER_NAME, "PC\\alice"}, {field::PROGRAM_PATH, "C:\\Programs\\tool.exe"},
    {field::ARGUMENT_LENGTH, "5"},     {field::PEER_PORT, "50123"},
    {field::PROTOCOL, "HTTP/1.1"},     {field::CONTROL_RESULT, "launched"}};
// Its strings: a stop takes the first five.
const std::vector<std::wstring> KNOWN_START_STRINGS = {L"S-1-5-21-1004336348-1177238915-682003330-1001",
                                                       L"PC\\alice",
                                                       L"HTTP/1.1",
                                                       L"50123",
                                                       L"launched",
                                                       L"C:\\Programs\\tool.exe",
                                                       L"5"};
// With no SID, the first string becomes "unknown" and the reason takes the place of the account
// name. The result is given but not expected among the strings, since a refusal has the policy in
// that place.
const std::vector<LogField> UNKNOWN_STOP = {{field::CONTROL_ACTION, "stop"},
                                            {field::CALLER_UNKNOWN_REASON, "the client's process has ended"},
                                            {field::PEER_PORT, "50124"},
                                            {field::PROTOCOL, "HTTP/2"},
                                            {field::CONTROL_RESULT, "refused by the policy"},
                                            {field::CONTROL_POLICY, "LocalSystem and members of Operators"}};
const std::vector<LogField> LISTENING = {{field::LISTEN_ADDRESS, "127.0.0.1:47890 and [::1]:47890"},
                                         {field::SERVICE_VERSION, "1.2.3"},
                                         {field::ACCEPTED_DIGEST, "ab12"},
                                         {field::CONTROL_POLICY, "everyone"}};

// One row serves the mapping, the recorded call and the message table tests, so a new kind of
// event added here is checked in all three. An empty user_sid means that the event names no user.
struct EventCase {
  const char* name;
  LogRecord record;
  WORD type;
  DWORD id;
  std::vector<std::wstring> strings;
  std::string user_sid;
};

// The event picks the ID and the priority picks the type: start_allowed is 200 both as information
// and as a warning. Only plain messages take their ID from the priority as well, with 300 for an
// error, 301 for a warning and 302 for the rest. A missing field becomes "-" so that later strings
// keep their numbers. AStartReadsAsOneSentence reads the fifth row by its index, so new rows
// belong after it.
const std::vector<EventCase>& event_cases() {
  static const std::vector<EventCase> cases = {
      {"start allowed and launched", call(LogEvent::start_allowed, LogPriority::notice, KNOWN_START),
       EVENTLOG_INFORMATION_TYPE, 200, KNOWN_START_STRINGS, SID},
      {"start allowed but failed", call(LogEvent::start_allowed, LogPriority::warning, KNOWN_START),
       EVENTLOG_WARNING_TYPE, 200, KNOWN_START_STRINGS, SID},
      {"stop allowed",
       call(LogEvent::stop_allowed, LogPriority::notice, KNOWN_START),
       EVENTLOG_INFORMATION_TYPE,
       201,
       {KNOWN_START_STRINGS.begin(), KNOWN_START_STRINGS.begin() + 5},
       SID},
      {"start refused, caller unknown",
       call(LogEvent::start_refused, LogPriority::warning,
            {{field::CALLER_UNKNOWN_REASON, "PID 4 owns the client's end"},
             {field::PROGRAM_PATH, "C:\\x.exe"},
             {field::ARGUMENT_LENGTH, "0"},
             {field::PEER_PORT, "1"},
             {field::PROTOCOL, "HTTP/1.1"},
             {field::CONTROL_POLICY, "LocalSystem"}}),
       EVENTLOG_WARNING_TYPE,
       202,
       {L"unknown", L"PID 4 owns the client's end", L"HTTP/1.1", L"1", L"LocalSystem", L"C:\\x.exe", L"0"},
       ""},
      {"stop refused, caller unknown",
       call(LogEvent::stop_refused, LogPriority::warning, UNKNOWN_STOP),
       EVENTLOG_WARNING_TYPE,
       203,
       {L"unknown", L"the client's process has ended", L"HTTP/2", L"50124", L"LocalSystem and members of Operators"},
       ""},
      {"a known caller without an account name: \"-\"",
       call(LogEvent::stop_allowed, LogPriority::notice,
            {{field::CALLER_SID, "S-1-5-18"}, {field::PROTOCOL, "HTTP/2"}, {field::PEER_PORT, "9"}}),
       EVENTLOG_INFORMATION_TYPE,
       201,
       {L"S-1-5-18", L"-", L"HTTP/2", L"9", L"-"},
       "S-1-5-18"},
      {"listening",
       call(LogEvent::listening, LogPriority::info, LISTENING),
       EVENTLOG_INFORMATION_TYPE,
       100,
       {L"127.0.0.1:47890 and [::1]:47890", L"1.2.3", L"ab12", L"everyone"},
       ""},
      {"stopping",
       call(LogEvent::stopping, LogPriority::notice, {}),
       EVENTLOG_INFORMATION_TYPE,
       101,
       {L"the whole line"},
       ""},
      {"an error line",
       call(LogEvent::message, LogPriority::error, {}),
       EVENTLOG_ERROR_TYPE,
       300,
       {L"the whole line"},
       ""},
      {"a warning line",
       call(LogEvent::message, LogPriority::warning, {}),
       EVENTLOG_WARNING_TYPE,
       301,
       {L"the whole line"},
       ""},
      {"a notice",
       call(LogEvent::message, LogPriority::notice, {}),
       EVENTLOG_INFORMATION_TYPE,
       302,
       {L"the whole line"},
       ""},
      {"an info line",
       call(LogEvent::message, LogPriority::info, {}),
       EVENTLOG_INFORMATION_TYPE,
       302,
       {L"the whole line"},
       ""},
  };
  return cases;
}

// Nothing is reported here. A failure that shows both here and in EventCall therefore points to
// the mapping and not to the call.
TEST(EventReport, EachRecordHasItsTypeIdStringsAndUser) {
  for (const EventCase& c : event_cases()) {
    SCOPED_TRACE(c.name);
    const EventReport report = event_report(c.record);
    EXPECT_EQ(report.type, c.type);
    EXPECT_EQ(report.id, c.id);
    EXPECT_EQ(report.strings, c.strings);
    EXPECT_EQ(report.user_sid, c.user_sid);
  }
}

// The path stands for the other texts here. The bound counts UTF-16 units, not bytes of the UTF-8
// input.
TEST(EventReport, StringsAreCutAndCleanedForTheEventLog) {
  struct TextCase {
    const char* name;
    std::string path;
    std::wstring expected;
  };
  // The three dots count towards the bound: MAX_INSERTION_UNITS - 3 letters and the dots fill it
  // exactly.
  const std::wstring long_cut = std::wstring(MAX_INSERTION_UNITS - 3, L'a') + L"...";
  // U+1F600 is a surrogate pair: a cut never leaves its first half alone.
  std::string pair_at_cut(MAX_INSERTION_UNITS - 4, 'a');
  // These four bytes become two units, the first of which is the last one that fits before the
  // dots. Both halves have to go, so the result is one unit shorter than the bound. The words
  // after them push the text past the bound; without them it would fit whole and not be cut.
  pair_at_cut += "\xF0\x9F\x98\x80 and more";
  // A byte that is not UTF-8 and a NUL each become U+FFFD; a NUL left in place would end the
  // string early for ReportEventW. The NUL case passes its length of 10, as the literal would
  // otherwise stop at the NUL. Its expected text is split in two because the b would be read as
  // one more hex digit of the escape.
  const TextCase cases[] = {
      {"at the bound: whole", std::string(MAX_INSERTION_UNITS, 'a'), std::wstring(MAX_INSERTION_UNITS, L'a')},
      {"past it: cut, marked", std::string(MAX_INSERTION_UNITS + 1, 'a'), long_cut},
      {"a surrogate pair at the cut", pair_at_cut, std::wstring(MAX_INSERTION_UNITS - 4, L'a') + L"..."},
      {"invalid UTF-8", "C:\\a\xFF.exe", L"C:\\a\xFFFD.exe"},
      {"a NUL", std::string("C:\\a\0b.exe", 10),
       L"C:\\a\xFFFD"
       L"b.exe"},
      {"non-ASCII", "C:\\\xC3\xA9t\xC3\xA9.exe", L"C:\\\x00E9t\x00E9.exe"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    const EventReport report =
        event_report(call(LogEvent::start_allowed, LogPriority::notice, {{field::PROGRAM_PATH, c.path}}));
    // One field still gives seven strings, which keeps the path at index 5, its place in
    // KNOWN_START_STRINGS.
    ASSERT_EQ(report.strings.size(), 7U);
    EXPECT_EQ(report.strings[5], c.expected);
  }
}

// What the one ReportEventW call was given, read back from its arguments.
struct RecordedCall {
  int calls = 0;
  HANDLE source = nullptr;
  WORD type = 0;
  // Starts at a value the tests do not expect, as do data_size and data_null, so an argument that
  // was not recorded cannot pass for a correct one.
  WORD category = 1;
  DWORD id = 0;
  std::string user_sid = "(none)";
  std::vector<std::wstring> strings;
  DWORD data_size = 1;
  bool data_null = false;
};
RecordedCall recorded;  // the recorder below is a plain function pointer: it has no context

// Has the signature of ReportEventW so that report_event can call it in its place. It copies the
// strings and the SID, because the pointers need not outlive the call, and returns TRUE so that
// the caller sees a successful report.
BOOL WINAPI record_report_event(HANDLE source, WORD type, WORD category, DWORD id, PSID user, WORD count,
                                DWORD data_size, LPCWSTR* strings, LPVOID data) {
  ++recorded.calls;
  recorded.source = source;
  recorded.type = type;
  recorded.category = category;
  recorded.id = id;
  if (user != nullptr) {
    LPWSTR text = nullptr;
    // If the SID does not convert, user_sid keeps "(none)". SID text is ASCII, so narrowing it
    // loses nothing.
    if (::ConvertSidToStringSidW(user, &text)) {
      recorded.user_sid = std::string(text, text + std::wcslen(text));
      ::LocalFree(text);
    }
  }
  for (WORD i = 0; i < count; ++i) recorded.strings.emplace_back(strings[i]);
  recorded.data_size = data_size;
  recorded.data_null = data == nullptr;
  return TRUE;
}

TEST(EventCall, PassesTheReportAndTheCallersSidAsTheUser) {
  // An arbitrary value is enough: the recorder stores the handle and does not use it.
  const HANDLE source = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(0x1234));
  for (const EventCase& c : event_cases()) {
    SCOPED_TRACE(c.name);
    // Without this reset the strings and the call count of the previous case would add up with
    // this one's.
    recorded = {};
    EXPECT_TRUE(report_event(source, event_report(c.record), record_report_event));
    EXPECT_EQ(recorded.calls, 1);
    EXPECT_EQ(recorded.source, source);
    EXPECT_EQ(recorded.type, c.type);
    EXPECT_EQ(recorded.category, 0);
    EXPECT_EQ(recorded.id, c.id);
    // The recorder leaves "(none)" when it is given a null SID, which is what a record without a
    // caller's SID must lead to.
    EXPECT_EQ(recorded.user_sid, c.user_sid.empty() ? "(none)" : c.user_sid);
    EXPECT_EQ(recorded.strings, c.strings);
    EXPECT_EQ(recorded.data_size, 0U);
    EXPECT_TRUE(recorded.data_null);
  }
}

// A bad SID costs the event its user and nothing else: the call is still made once and still
// succeeds.
TEST(EventCall, ASidThatDoesNotConvertNamesNoUser) {
  for (const char* sid : {"not a SID", "S-1-", "S-1-5-21-x"}) {
    SCOPED_TRACE(sid);
    recorded = {};
    EventReport report;
    report.id = 200;
    report.user_sid = sid;
    EXPECT_TRUE(report_event(nullptr, report, record_report_event));
    EXPECT_EQ(recorded.calls, 1);
    EXPECT_EQ(recorded.user_sid, "(none)");
  }
}

struct ModuleFree {
  void operator()(HMODULE module) const noexcept { ::FreeLibrary(module); }
};

// The message of `id` in `module` with `strings`, as the event viewer formats
// it. Three more strings than given stand for any %N the message should not
// use.
std::wstring format_message(HMODULE module, DWORD id, const std::vector<std::wstring>& strings) {
  std::vector<std::wstring> given = strings;
  // FormatMessageW is not told how many arguments there are, so a %N past the end would read
  // beyond the array. With five strings given, a message that uses %6 shows "<unused 0>" instead,
  // which the test looks for.
  for (int i = 0; i < 3; ++i) given.push_back(L"<unused " + std::to_wstring(i) + L">");
  std::vector<DWORD_PTR> arguments;
  // These pointers lead into the strings of the vector above, which must not grow or change from
  // here on.
  for (const std::wstring& text : given) arguments.push_back(reinterpret_cast<DWORD_PTR>(text.c_str()));
  LPWSTR buffer = nullptr;
  // With ALLOCATE_BUFFER the function writes a pointer, so it gets the address of buffer cast to a
  // string. With ARGUMENT_ARRAY it takes an array of DWORD_PTR in place of a va_list. The size it
  // returns leaves out the closing NUL.
  const DWORD size =
      ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                       module, id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPWSTR>(&buffer), 0,
                       reinterpret_cast<va_list*>(arguments.data()));
  // Returned as text so that the comparison shows the error code; the test searches for its
  // opening words.
  if (size == 0) return L"(no message: error " + std::to_wstring(::GetLastError()) + L")";
  std::wstring text(buffer, size);
  ::LocalFree(buffer);
  return text;
}

class MessageTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // Widened character by character below, which is right for an ASCII path only.
    const std::string path = ZELVORA_SERVICE_EXECUTABLE;
    // Loaded as data, the executable runs no code and needs none of its imports, yet
    // FormatMessageW can read its message table.
    module_.reset(::LoadLibraryExW(std::wstring(path.begin(), path.end()).c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    // A failed ASSERT in SetUp keeps the test body from running with a null module, which
    // FormatMessageW would take to mean the test program itself.
    ASSERT_NE(module_.get(), nullptr) << "cannot load " << path << ": error " << ::GetLastError();
  }
  std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFree> module_;
};

TEST_F(MessageTable, EveryEventHasAMessageThatUsesAllItsStringsAndNoOthers) {
  for (const EventCase& c : event_cases()) {
    SCOPED_TRACE(c.name);
    const std::wstring text = format_message(module_.get(), c.id, c.strings);
    EXPECT_EQ(text.find(L"(no message"), std::wstring::npos) << std::string(text.begin(), text.end());
    // This shows that a string is present, not where; the exact sentences in the next test check
    // the places for 200 and 203.
    for (const std::wstring& string : c.strings) {
      EXPECT_NE(text.find(string), std::wstring::npos) << std::string(string.begin(), string.end());
    }
    EXPECT_EQ(text.find(L"<unused"), std::wstring::npos) << std::string(text.begin(), text.end());
  }
}

TEST_F(MessageTable, AStartReadsAsOneSentence) {
  EXPECT_EQ(format_message(module_.get(), 200, KNOWN_START_STRINGS),
            L"A start was allowed for S-1-5-21-1004336348-1177238915-682003330-1001 (PC\\alice) over HTTP/1.1 from "
            L"port 50123: path C:\\Programs\\tool.exe, argument of 5 bytes. Result: launched\r\n");
  // Index 4 is the refused stop by an unknown caller. The closing \r\n is part of the message
  // text.
  EXPECT_EQ(format_message(module_.get(), 203, event_cases()[4].strings),
            L"A stop was refused for unknown (the client's process has ended) over HTTP/2 from port 50124. Only "
            L"LocalSystem and members of Operators may start or stop the program.\r\n");
}

// The Application log read newest first until the record of `source` that
// holds `marker` among its strings.
struct ReadBack {
  bool readable = false;
  DWORD records = 0;
  std::vector<BYTE> match;  // the newest record of `source` with `marker` as a string
};

// Reads blocks of records and walks through each one, until a match is found or a read fails, as
// it does at the end of the log. If the log cannot be opened, readable stays false, which the
// caller tells apart from a log that merely lacks the record.
ReadBack read_back(const std::wstring& source, const std::wstring& marker) {
  ReadBack result;
  const HANDLE log = ::OpenEventLogW(nullptr, L"Application");
  if (log == nullptr) return result;
  result.readable = ::GetNumberOfEventLogRecords(log, &result.records) != FALSE;
  std::vector<BYTE> buffer(64 * 1024);
  DWORD read = 0;
  DWORD needed = 0;
  while (result.match.empty() && ::ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0,
                                                 buffer.data(), static_cast<DWORD>(buffer.size()), &read, &needed)) {
    for (DWORD offset = 0; offset < read && result.match.empty();) {
      const auto* record = reinterpret_cast<const EVENTLOGRECORD*>(buffer.data() + offset);
      // The source name follows the fixed part of the record directly and ends with a NUL.
      const auto* name = reinterpret_cast<const wchar_t*>(record + 1);
      const auto* first = reinterpret_cast<const wchar_t*>(buffer.data() + offset + record->StringOffset);
      // Spans all strings of the record with the NULs between them. The marker holds no NUL, so a
      // hit lies within one string.
      const std::wstring_view strings(first, (record->DataOffset - record->StringOffset) / sizeof(wchar_t));
      if (name == source && strings.find(marker) != std::wstring_view::npos) {
        // Copied because the buffer is local and is overwritten by the next read. Offsets in a
        // record count from its own start, so they still hold in the copy.
        result.match.assign(buffer.data() + offset, buffer.data() + offset + record->Length);
      }
      offset += record->Length;
    }
  }
  ::CloseEventLog(log);
  return result;
}

TEST(EventLog, AWrittenEventReadsBackWithItsTypeIdStringsAndUser) {
  const std::string source = "ZelvoraHelperService tests";
  // The process ID and the tick count tell this run's record from those that earlier runs left in
  // the log.
  const std::string marker =
      "marker " + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64());
  std::vector<LogField> fields = KNOWN_START;
  for (LogField& f : fields) {
    // The result is the fifth string of a start, so the marker is expected at index 4 below.
    if (f.name == field::CONTROL_RESULT) f.value = marker;
  }
  SystemLog(source).write(call(LogEvent::start_allowed, LogPriority::warning, fields));

  const std::wstring wide_marker(marker.begin(), marker.end());
  const ReadBack back = read_back(std::wstring(source.begin(), source.end()), wide_marker);
  // Skips only when the log cannot be read or is empty. A log with records but without this one
  // goes on to the failure below.
  if (back.match.empty() && (!back.readable || back.records == 0)) {
    GTEST_SKIP() << "this system's event log keeps no records (Wine's ReportEventW only traces its arguments); "
                    "the call's arguments are tested through EventCall.*";
  }
  ASSERT_FALSE(back.match.empty()) << "the event log holds " << back.records << " records, not this one";
  const auto* record = reinterpret_cast<const EVENTLOGRECORD*>(back.match.data());
  EXPECT_EQ(record->EventType, EVENTLOG_WARNING_TYPE);
  // The upper half of the stored ID holds severity and facility bits; the event's number is in the
  // lower 16.
  EXPECT_EQ(record->EventID & 0xFFFF, 200U);
  ASSERT_EQ(record->NumStrings, 7);
  std::vector<std::wstring> strings;
  const auto* text = reinterpret_cast<const wchar_t*>(back.match.data() + record->StringOffset);
  // The strings lie one after another, each closed by a NUL, so each step passes the text and one
  // unit more.
  for (WORD i = 0; i < record->NumStrings; ++i, text += std::wcslen(text) + 1) strings.emplace_back(text);
  EXPECT_EQ(strings[0], L"S-1-5-21-1004336348-1177238915-682003330-1001");
  EXPECT_EQ(strings[4], wide_marker);
  // A length of 0 means that the record has no user, and its offset would then lead to no SID.
  ASSERT_GT(record->UserSidLength, 0U);
  LPWSTR sid = nullptr;
  ASSERT_TRUE(::ConvertSidToStringSidW(const_cast<BYTE*>(back.match.data() + record->UserSidOffset), &sid));
  EXPECT_STREQ(sid, L"S-1-5-21-1004336348-1177238915-682003330-1001");
  ::LocalFree(sid);
}

}  // namespace
}  // namespace zelvora::platform::win32
