// The absolute-path rules of POSIX and Windows, as text.

#include "ctl/absolute_path.hpp"

namespace zelvora::ctl {
namespace {

// Turns a path into an absolute one by examining its text, with the drive_directory callback as
// the one source of further information. make_absolute picks the rule set: POSIX paths are settled
// in place, Windows paths go to make_windows_absolute, which sorts them by prefix. Root-relative
// paths are put on the result of windows_root, the other relative ones go through join. Dots and
// mixed separators in the input are carried over unchanged.
bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool has_drive(std::string_view path) { return path.size() >= 2 && is_drive_letter(path[0]) && path[1] == ':'; }

std::string join(std::string_view folder, std::string_view rest, char separator) {
  std::string joined(folder);
  // An empty rest adds no separator, so "C:" against C:\work gives C:\work, not C:\work\.
  if (rest.empty()) return joined;
  if (joined.empty() || !is_separator(joined.back())) joined += separator;
  joined += rest;
  return joined;
}

// "server\share\" from "server\share\rest" (or "server\share").
std::string unc_share(std::string_view rest) {
  std::size_t end = 0;
  for (int part = 0; part < 2; ++part) {
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    // Only the first pass steps over its separator, so the second can run through the share name:
    // "server\share\rest" stops at 12, just after "share".
    if (part == 0 && end < rest.size()) ++end;
  }
  return std::string(rest.substr(0, end)) + "\\";
}

// The root of the current directory: "C:\" on a drive, "\\server\share\"
// on a UNC share (also when written \\?\C:\ or \\?\UNC\server\share).
std::string windows_root(std::string_view current) {
  // This test must precede the plain UNC one, which would take "?" for a server name.
  if (current.substr(0, 4) == R"(\\?\)") {
    current.remove_prefix(4);
    if (current.substr(0, 4) == R"(UNC\)") return R"(\\)" + unc_share(current.substr(4));
  }
  if (has_drive(current)) return std::string(1, current[0]) + ":\\";
  if (current.size() >= 2 && is_separator(current[0]) && is_separator(current[1])) {
    return R"(\\)" + unc_share(current.substr(2));
  }
  return std::string(current);
}

std::string make_windows_absolute(std::string_view path, std::string_view current,
                                  const DriveDirectory& drive_directory) {
  const bool leading_separator = !path.empty() && is_separator(path[0]);
  // UNC (\\server\share), device (\\.\), literal (\\?\) and C:\ forms.
  if (leading_separator && path.size() >= 2 && is_separator(path[1])) return std::string(path);
  if (has_drive(path) && path.size() >= 3 && is_separator(path[2])) return std::string(path);
  // The path's own separator is dropped because a drive or share root already ends in one:
  // \dir\file under C:\work becomes C:\dir\file.
  if (leading_separator) return windows_root(current) + std::string(path.substr(1));
  if (has_drive(path)) {
    const char drive = upper(path[0]);
    const std::string_view rest = path.substr(2);
    if (has_drive(current) && upper(current[0]) == drive) return join(current, rest, '\\');
    if (drive_directory) {
      // An answer that does not begin with a drive is ignored, and the drive's root is used
      // instead.
      if (std::optional<std::string> directory = drive_directory(drive); directory && has_drive(*directory)) {
        return join(*directory, rest, '\\');
      }
    }
    return std::string(1, drive) + ":\\" + std::string(rest);
  }
  return join(current, path, '\\');
}

}  // namespace

std::string make_absolute(std::string_view path, std::string_view current, PathStyle style,
                          const DriveDirectory& drive_directory) {
  if (style == PathStyle::windows) return make_windows_absolute(path, current, drive_directory);
  if (!path.empty() && path.front() == '/') return std::string(path);
  return join(current, path, '/');
}

}  // namespace zelvora::ctl
