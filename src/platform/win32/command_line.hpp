#pragma once
// Command lines for CreateProcessW. Programs split their command line by the
// rules of CommandLineToArgvW; batch files are run by cmd.exe, which has rules
// of its own and is given only arguments it cannot misread.
// Thread safety: pure functions.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace zelvora::platform::win32 {

// `argument` written so that CommandLineToArgvW reads it back unchanged:
// enclosed in double quotes when empty or holding a space or tab; every
// double quote preceded by a backslash, with the backslashes before it
// doubled; when enclosed, the backslashes at its end doubled.
std::wstring quote_argument(std::wstring_view argument);

// The program's full path in double quotes, a space, the quoted argument.
std::wstring program_command_line(std::wstring_view program, std::wstring_view argument);

// True when `text` comes back unchanged from the code page `code_page` (the
// system's ANSI code page, GetACP(), for a launch): no character is dropped
// for "?" or swapped for a look-alike ("best fit": U+FF02 becomes '"',
// U+3000 a space, U+FF3C a backslash under some code pages). A child that
// reads its command line in that code page (main() rather than wmain())
// would otherwise split one argument in two, or read quotes that were never
// there.
bool survives_code_page(std::wstring_view text, UINT code_page);

// True for a program that Windows runs through cmd.exe (.bat or .cmd,
// in any letter case).
bool is_batch_file(std::wstring_view program);

// The cmd.exe command line that runs `script` with `argument`, or nullopt
// when cmd.exe could misread them: a line break ends the command, a double
// quote changes what is quoted and a percent sign expands variables even
// inside quotes.
std::optional<std::wstring> batch_command_line(std::wstring_view script, std::wstring_view argument);

}  // namespace zelvora::platform::win32
