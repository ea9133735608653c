// Local-drive paths, judged on their text before anything is opened, and the
// final path that must match them.

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/local_path.hpp"

namespace zelvora::platform::win32 {
namespace {

struct PathCase {
  std::wstring full_path;
  bool local;
};

TEST(LocalDrivePath, OnlyPlainFilesOnLettersPass) {
  const PathCase cases[] = {
      {L"C:\\Program Files\\Zelvora\\child.exe", true},
      {L"z:\\work\\build\\child.exe", true},
      {L"C:\\dir.with.dots\\nullable.exe", true},  // names that only start like a device
      {L"C:\\com10.exe", true},
      {L"C:\\lpt\\console.exe", true},
      // Network paths, in every spelling GetFullPathNameW leaves them.
      {L"\\\\server\\share\\child.exe", false},
      {L"\\\\?\\UNC\\server\\share\\child.exe", false},
      // The device and NT namespaces.
      {L"\\\\.\\pipe\\someone-elses", false},
      {L"\\\\.\\C:", false},
      {L"\\\\.\\PhysicalDrive0", false},
      {L"\\\\?\\GLOBALROOT\\Device\\Null", false},
      {L"\\\\?\\C:\\child.exe", false},
      {L"\\??\\C:\\child.exe", false},
      // DOS device names, in any folder, with any extension, any case.
      {L"\\\\.\\NUL", false},
      {L"C:\\dir\\NUL", false},
      {L"C:\\dir\\nul.txt", false},
      {L"C:\\dir\\Com1.exe", false},
      {L"C:\\dir\\LPT9", false},
      {L"C:\\dir\\com\u00B9.exe", false},
      {L"C:\\dir\\aux .txt", false},
      {L"C:\\dir\\CONOUT$", false},
      {L"C:\\con\\child.exe", false},
      // Streams, other forms.
      {L"C:\\dir\\child.exe:hidden", false},
      {L"C:\\dir\\", false},
      {L"C:child.exe", false},
      {L"\\dir\\child.exe", false},
      {L"1:\\child.exe", false},
      {L"", false},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(is_local_drive_path(c.full_path), c.local) << std::string(c.full_path.begin(), c.full_path.end());
  }
}

TEST(FinalPath, MatchesTheFullPathLetterCaseAside) {
  EXPECT_TRUE(final_path_is(L"\\\\?\\C:\\Dir\\Child.exe", L"c:\\dir\\CHILD.EXE"));
  EXPECT_FALSE(final_path_is(L"\\\\?\\C:\\elsewhere\\child.exe", L"C:\\dir\\child.exe"));  // a junction on the way
  EXPECT_FALSE(final_path_is(L"\\\\?\\C:\\dir\\child.exe", L"Z:\\prefix\\drive_c\\dir\\child.exe"));
  EXPECT_FALSE(final_path_is(L"\\\\?\\UNC\\server\\share\\child.exe", L"C:\\dir\\child.exe"));
  EXPECT_FALSE(final_path_is(L"C:\\dir\\child.exe", L"C:\\dir\\child.exe"));
}

}  // namespace
}  // namespace zelvora::platform::win32
