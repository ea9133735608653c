// Command-line quoting for CreateProcessW (see command_line.hpp).

#include "platform/win32/command_line.hpp"

#include <climits>
#include <cwctype>
#include <string>

namespace zelvora::platform::win32 {

std::wstring quote_argument(std::wstring_view argument) {
  const bool enclose = argument.empty() || argument.find_first_of(L" \t") != std::wstring_view::npos;
  std::wstring out;
  out.reserve(argument.size() + 2);
  if (enclose) out += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
    } else {
      // Backslashes are literal unless a double quote follows them.
      if (c == L'"') out.append(backslashes + 1, L'\\');
      backslashes = 0;
    }
    out += c;
  }
  if (enclose) {
    out.append(backslashes, L'\\');
    out += L'"';
  }
  return out;
}

std::wstring program_command_line(std::wstring_view program, std::wstring_view argument) {
  std::wstring line;
  line += L'"';
  line += program;
  line += L"\" ";
  line += quote_argument(argument);
  return line;
}

bool survives_code_page(std::wstring_view text, UINT code_page) {
  if (text.empty()) return true;
  if (text.size() > INT_MAX / 4) return false;
  const int length = static_cast<int>(text.size());
  // UTF-8 (and the other code pages without best fit) take neither the flag
  // nor the default-character report; they replace what they cannot hold,
  // which the comparison below catches.
  const bool best_fit_possible = code_page != CP_UTF8 && code_page != CP_UTF7;
  const DWORD flags = best_fit_possible ? WC_NO_BEST_FIT_CHARS : WC_ERR_INVALID_CHARS;
  BOOL defaulted = FALSE;
  BOOL* const report = best_fit_possible ? &defaulted : nullptr;
  const int bytes = ::WideCharToMultiByte(code_page, flags, text.data(), length, nullptr, 0, nullptr, report);
  if (bytes <= 0) return false;
  std::string narrow(static_cast<std::size_t>(bytes), '\0');
  if (::WideCharToMultiByte(code_page, flags, text.data(), length, narrow.data(), bytes, nullptr, report) != bytes ||
      defaulted) {
    return false;
  }
  const int back = ::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, narrow.data(), bytes, nullptr, 0);
  if (back <= 0) return false;
  std::wstring again(static_cast<std::size_t>(back), L'\0');
  if (::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, narrow.data(), bytes, again.data(), back) != back) {
    return false;
  }
  return again == text;
}

bool is_batch_file(std::wstring_view program) {
  if (program.size() < 4) return false;
  std::wstring extension(program.substr(program.size() - 4));
  for (wchar_t& c : extension) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return extension == L".bat" || extension == L".cmd";
}

std::optional<std::wstring> batch_command_line(std::wstring_view script, std::wstring_view argument) {
  constexpr std::wstring_view UNSAFE = L"\r\n\"%";
  if (argument.find_first_of(UNSAFE) != std::wstring_view::npos) return std::nullopt;
  if (script.find_first_of(UNSAFE) != std::wstring_view::npos) return std::nullopt;
  // cmd.exe /c drops the outermost pair of quotes and runs the rest; inside
  // the inner quotes & | < > ( ) ^ are literal. /d skips AutoRun commands and
  // /v:OFF keeps ! literal.
  std::wstring line = L"cmd.exe /e:ON /v:OFF /d /c \"\"";
  line += script;
  line += L"\" \"";
  line += argument;
  line += L"\"\"";
  return line;
}

}  // namespace zelvora::platform::win32
