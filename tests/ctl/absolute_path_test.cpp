// The absolute-path rules of both systems, as a table: the path a caller
// types, the caller's working directory, and what is sent to the service.

#include "ctl/absolute_path.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace zelvora::ctl {
namespace {

struct Case {
  std::string path;
  std::string current;
  std::string sent;
};

TEST(AbsolutePath, Posix) {
  const Case cases[] = {
      {"/opt/app/program", "/home/alice", "/opt/app/program"},
      {"program", "/home/alice", "/home/alice/program"},
      {"./bin/program", "/home/alice", "/home/alice/./bin/program"},
      // ".." is left to the system: /home/alice may be a symbolic link.
      {"../bob/program", "/home/alice", "/home/alice/../bob/program"},
      {"program", "/", "/program"},
      {"dir/", "/srv/", "/srv/dir/"},
      // A backslash is a character of a name on POSIX.
      {R"(C:\program)", "/home/alice", R"(/home/alice/C:\program)"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(make_absolute(test.path, test.current, PathStyle::posix), test.sent) << test.path;
  }
}

TEST(AbsolutePath, Windows) {
  // Drive D: has its own current directory; E: has none recorded.
  const std::map<char, std::string> drive_directories = {{'D', R"(D:\work\tools)"}};
  const DriveDirectory drive_directory = [&](char drive) -> std::optional<std::string> {
    const auto found = drive_directories.find(drive);
    if (found == drive_directories.end()) return std::nullopt;
    return found->second;
  };
  const std::string home = R"(C:\Users\alice)";
  const Case cases[] = {
      // Absolute forms stay as they are.
      {R"(C:\Program Files\App\app.exe)", home, R"(C:\Program Files\App\app.exe)"},
      {"C:/tools/app.exe", home, "C:/tools/app.exe"},
      {R"(\\server\share\app.exe)", home, R"(\\server\share\app.exe)"},
      {"//server/share/app.exe", home, "//server/share/app.exe"},
      {R"(\\?\C:\app.exe)", home, R"(\\?\C:\app.exe)"},
      {R"(\\.\pipe\name)", home, R"(\\.\pipe\name)"},
      // Relative to the working directory.
      {"app.exe", home, R"(C:\Users\alice\app.exe)"},
      {R"(.\bin\app.exe)", home, R"(C:\Users\alice\.\bin\app.exe)"},
      {R"(..\bob\app.exe)", R"(C:\Users\alice\)", R"(C:\Users\alice\..\bob\app.exe)"},
      // Root-relative: the root of the working directory's drive or share.
      {R"(\tools\app.exe)", home, R"(C:\tools\app.exe)"},
      {"/tools/app.exe", R"(D:\x)", R"(D:\tools/app.exe)"},
      {R"(\tools\app.exe)", R"(\\server\share\dir)", R"(\\server\share\tools\app.exe)"},
      {R"(\tools\app.exe)", R"(\\server\share)", R"(\\server\share\tools\app.exe)"},
      {R"(\tools\app.exe)", R"(\\?\UNC\server\share\dir)", R"(\\server\share\tools\app.exe)"},
      // Drive-relative: the working directory when on that drive, else the
      // drive's own, else its root.
      {"c:app.exe", home, R"(C:\Users\alice\app.exe)"},
      {"C:", home, home},
      {"D:app.exe", home, R"(D:\work\tools\app.exe)"},
      {R"(D:bin\app.exe)", home, R"(D:\work\tools\bin\app.exe)"},
      {"E:app.exe", home, R"(E:\app.exe)"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(make_absolute(test.path, test.current, PathStyle::windows, drive_directory), test.sent)
        << test.path << " from " << test.current;
  }
  EXPECT_EQ(make_absolute("D:app.exe", home, PathStyle::windows), R"(D:\app.exe)") << "no drive directories known";
}

}  // namespace
}  // namespace zelvora::ctl
