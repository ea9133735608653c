#pragma once
// Which full paths name a file on a local drive, judged on the text alone
// before anything is opened: opening a device (NUL, COM1, a named pipe of
// another user's, \\?\GLOBALROOT\...) has effects of its own, and opening a
// network path makes the service sign in to a host the caller chose.
// Thread safety: pure functions.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace zelvora::platform::win32 {

// True for "X:\..." (X a letter) whose components are no DOS device names
// (CON, PRN, AUX, NUL, COM0-9, LPT0-9, their superscript-digit forms, CONIN$,
// CONOUT$, with or without an extension: "nul.txt") and which names no
// alternate data stream (no ':' after the drive). False for every other
// form: UNC ("\\server\share"), the device and NT namespaces ("\\.\",
// "\\?\", "\??\"), relative and drive-relative paths. `full_path` is what
// GetFullPathNameW made.
bool is_local_drive_path(std::wstring_view full_path);

// True when the final path GetFinalPathNameByHandleW gave ("\\?\X:\...") is
// `full_path` ("X:\..."), letter case aside: no link, junction, mount point
// or short name stands between the text and the file.
bool final_path_is(std::wstring_view final_path, std::wstring_view full_path);

// GetFinalPathNameByHandleW's normalized DOS form of the file behind
// `file` ("\\?\X:\..."); nullopt when the system cannot tell.
std::optional<std::wstring> final_path_of(HANDLE file);

}  // namespace zelvora::platform::win32
