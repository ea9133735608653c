// ControlGroups: the REG_MULTI_SZ data split into entries, and the value read
// from the registry and resolved into the policy (under a key of the test's
// own, which it removes again).

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/windows/control_groups.hpp"

namespace zelvora::service {
namespace {

using namespace std::string_literals;

// Checks the group list on two levels: the pure split of raw value data, then the full path from a
// registry value to an access policy. The split cases need no registry. For the policy cases the
// fixture creates a key, set writes one value into it, read_control_groups reads it back by path,
// and the fixture deletes the key afterwards. Both levels hand back problems in a vector beside
// the result, so a bad entry is expected to be reported and dropped while the good ones stay in
// use.
TEST(ControlGroups, TheMultiStringSplitsIntoTrimmedEntries) {
  struct Case {
    const char* name;
    std::wstring data;
    std::vector<std::string> entries;
    std::size_t problems = 0;
  };
  // The s suffix keeps the embedded NULs; a plain literal would end at the first one. In the last
  // row the middle entry has no UTF-8 form, so "a" and "c" remain and one problem is counted.
  const Case cases[] = {
      {"two entries", L"HOST\\zelvora\0S-1-5-32-544\0\0"s, {"HOST\\zelvora", "S-1-5-32-544"}},
      {"no final NUL", L"Administrators"s, {"Administrators"}},
      {"white space and empty strings", L"  Administrators \0\0 \t\0Users\0\0"s, {"Administrators", "Users"}},
      {"non-ASCII", L"H\u00d6ST\\z\u00e9lvora\0"s, {"H\xc3\x96ST\\z\xc3\xa9lvora"}},
      {"empty", L""s, {}},
      {"only empty strings", L"\0\0"s, {}},
      {"an unpaired surrogate", L"a\0b\xd800\0c\0"s, {"a", "c"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> problems;
    EXPECT_EQ(split_control_groups(c.data, problems), c.entries);
    EXPECT_EQ(problems.size(), c.problems);
  }
}

// A key of the test's own under HKEY_LOCAL_MACHINE, removed at the end.
class ControlGroupsValue : public ::testing::Test {
 protected:
  static constexpr const wchar_t* KEY = L"SOFTWARE\\ZelvoraHelperServiceTest\\Parameters";

  void SetUp() override {
    const LSTATUS status =
        ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key_, nullptr);
    if (status == ERROR_ACCESS_DENIED) GTEST_SKIP() << "needs the right to write under HKEY_LOCAL_MACHINE";
    ASSERT_EQ(status, ERROR_SUCCESS);
  }
  void TearDown() override {
    // This also runs after a skipped SetUp, when key_ is still null.
    if (key_ != nullptr) ::RegCloseKey(key_);
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZelvoraHelperServiceTest");
  }

  void set(DWORD type, const std::wstring& data) {
    // The size is in bytes and no terminator is added, so "S-1-5-32-545" is stored as 24 bytes
    // without a final NUL.
    ASSERT_EQ(::RegSetValueExW(key_, CONTROL_GROUPS_VALUE, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                               static_cast<DWORD>(data.size() * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

  HKEY key_ = nullptr;
};

TEST_F(ControlGroupsValue, ResolvesOnceAndFailsClosed) {
  struct Case {
    const char* name;
    DWORD type;  // 0: no value
    std::wstring data;
    bool restricted;
    std::string description_start;
    std::vector<std::string> problem_starts;
  };
  // Its four bytes are viewed as two wchar_t, so set can write them like any other case.
  const DWORD one = 1;
  const Case cases[] = {
      {"no value", 0, L"", false, "everyone", {}},
      {"no entries", REG_MULTI_SZ, L"\0\0"s, false, "everyone", {}},
      {"a group by SID", REG_MULTI_SZ, L"S-1-5-32-544\0\0"s, true, "LocalSystem and members of the group ", {}},
      {"a group by name and one that names nobody",
       REG_MULTI_SZ,
       L"Administrators\0no-such-account-zelvora\0\0"s,
       true,
       "LocalSystem and members of the group ",
       {"\"no-such-account-zelvora\": names no account or group"}},
      {"nothing resolves", REG_MULTI_SZ, L"no-such-account-zelvora\0\0"s, true, "LocalSystem", {"\"no-such"}},
      {"one string", REG_SZ, L"S-1-5-32-545"s, true, "LocalSystem and members of the group ", {}},
      {"another type",
       REG_DWORD,
       std::wstring(reinterpret_cast<const wchar_t*>(&one), 2),
       true,
       "LocalSystem",
       {"the value is neither REG_MULTI_SZ nor REG_SZ; only LocalSystem may start or stop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::RegDeleteValueW(key_, CONTROL_GROUPS_VALUE);
    if (c.type != 0) set(c.type, c.data);
    std::vector<std::string> problems;
    const control::AccessPolicy policy = read_control_groups(KEY, problems);
    // Entries that resolve to nobody must still restrict: a misspelt group leaves LocalSystem, not
    // everyone.
    EXPECT_EQ(policy.restricted(), c.restricted);
    EXPECT_EQ(policy.description().rfind(c.description_start, 0), 0U) << policy.description();
    // "LocalSystem" is also the start of the longer description, so the prefix check alone would
    // pass with a group admitted.
    if (c.description_start == "LocalSystem") {
      EXPECT_EQ(policy.description(), "LocalSystem");
    }
    // The loop below indexes both vectors, so a differing size has to end the test here.
    ASSERT_EQ(problems.size(), c.problem_starts.size());
    for (std::size_t i = 0; i < problems.size(); ++i) {
      EXPECT_EQ(problems[i].rfind(c.problem_starts[i], 0), 0U) << problems[i];
    }
  }
}

}  // namespace
}  // namespace zelvora::service
