// The trusted-location rule on Windows. The decision is tested on security
// descriptors built from SDDL text, as Windows would hand them over (Wine
// makes up file ACLs from unix mode bits); the walk over real files only for
// what Wine can show: a plain file passes, one every user may write does not,
// and a device has no place in a folder tree.

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/trusted_location.hpp"
#include "platform/win32/security_descriptor_rule.hpp"
#include "platform/win32/win32_text.hpp"
#include "support/temp_dir.hpp"

namespace zelvora::platform::win32 {
namespace {

const std::string OWN = "S-1-5-21-1-2-3-1001";  // the service's account in these cases
const std::string TRUSTED_INSTALLER = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
const std::string USERS = "S-1-5-32-545";
const std::string AUTHENTICATED_USERS = "S-1-5-11";
const std::string EVERYONE = "S-1-1-0";
const std::string ALICE = "S-1-5-21-1-2-3-1002";

LocalMemory descriptor_from(const std::string& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::wstring wide = to_utf16(sddl).value();
  EXPECT_TRUE(
      ::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
      << sddl << ": error " << ::GetLastError();
  return LocalMemory(descriptor);
}

LocalMemory sid_from(const std::string& text) {
  PSID sid = nullptr;
  EXPECT_TRUE(::ConvertStringSidToSidW(to_utf16(text).value().c_str(), &sid)) << text;
  return LocalMemory(sid);
}

DescriptorVerdict judge(const std::string& sddl, EntryRole role) {
  const LocalMemory descriptor = descriptor_from(sddl);
  const LocalMemory own = sid_from(OWN);
  if (!descriptor || !own) return {};
  return judge_security_descriptor(descriptor.get(), own.get(), role);
}

struct Case {
  std::string title;
  std::string sddl;
  EntryRole role;
  std::vector<std::string> changers;
  bool readable = false;
};

// Read and execute, as Windows grants Users on system folders.
#define READ_EXECUTE "0x1200a9"

std::vector<Case> cases() {
  const std::string system_owned = "O:SYG:SYD:(A;;FA;;;SY)(A;;FA;;;BA)";
  return {
      {"system's file, users may read", system_owned + "(A;;" READ_EXECUTE ";;;BU)", EntryRole::file, {}, true},
      {"the service's own account may change it",
       "O:" + OWN + "D:(A;;FA;;;" + OWN + ")(A;;FA;;;SY)",
       EntryRole::file,
       {},
       false},
      {"TrustedInstaller owns and changes it",
       "O:" + TRUSTED_INSTALLER + "D:(A;;FA;;;" + TRUSTED_INSTALLER + ")(A;;" READ_EXECUTE ";;;AU)",
       EntryRole::file,
       {},
       true},
      {"owned by a user", "O:" + ALICE + "D:(A;;FA;;;SY)", EntryRole::file, {ALICE}},
      {"no owner", "D:(A;;FA;;;SY)", EntryRole::file, {""}},
      {"everyone has full access", system_owned + "(A;;FA;;;WD)", EntryRole::file, {EVERYONE}, true},
      // Each changing right on its own.
      {"users may write", system_owned + "(A;;0x2;;;BU)", EntryRole::file, {USERS}},
      {"users may append", system_owned + "(A;;0x4;;;BU)", EntryRole::file, {USERS}},
      {"users may delete", system_owned + "(A;;SD;;;BU)", EntryRole::file, {USERS}},
      {"users may delete children", system_owned + "(A;;0x40;;;BU)", EntryRole::own_folder, {USERS}},
      {"users may rewrite the DACL", system_owned + "(A;;WD;;;BU)", EntryRole::file, {USERS}},
      {"users may take ownership", system_owned + "(A;;WO;;;BU)", EntryRole::file, {USERS}},
      {"users have generic write", system_owned + "(A;;GW;;;BU)", EntryRole::file, {USERS}},
      {"users have generic all", system_owned + "(A;;GA;;;BU)", EntryRole::file, {USERS}, true},
      // Rights that change neither content nor place.
      {"users may write attributes and extended attributes", system_owned + "(A;;0x110;;;BU)", EntryRole::file, {}},
      // A folder above may let others add entries, as C:\ does; the program's
      // own folder may not.
      {"C:\\ as a folder above",
       system_owned + "(A;OICI;" READ_EXECUTE ";;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;0x4;;;AU)",
       EntryRole::folder_above,
       {},
       true},
      {"C:\\ as the program's own folder",
       system_owned + "(A;OICI;" READ_EXECUTE ";;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;0x4;;;AU)",
       EntryRole::own_folder,
       {AUTHENTICATED_USERS},
       true},
      {"adding files does not excuse deleting them",
       system_owned + "(A;;0x46;;;AU)",
       EntryRole::folder_above,
       {AUTHENTICATED_USERS}},
      {"Program Files",
       "O:" + TRUSTED_INSTALLER + "G:" + TRUSTED_INSTALLER + "D:(A;;FA;;;" + TRUSTED_INSTALLER + ")(A;CIIO;GA;;;" +
           TRUSTED_INSTALLER +
           ")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)"
           "(A;OICIIO;GA;;;BA)(A;;" READ_EXECUTE ";;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)",
       EntryRole::own_folder,
       {},
       true},
      // Inherit-only ACEs are templates: they grant nothing to the entry
      // itself, but in the program's folder and the one holding it they grant
      // rights over whatever lies or is put there.
      {"inherit-only write", system_owned + "(A;OICIIO;GA;;;BU)", EntryRole::file, {}},
      {"users get full control of every file inside, as the program's folder",
       "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;" READ_EXECUTE ";;;BU)(A;OIIO;FA;;;BU)",
       EntryRole::own_folder,
       {USERS},
       true},
      {"users get full control of every file inside, as the folder holding the program's folder",
       "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;" READ_EXECUTE ";;;BU)(A;OIIO;FA;;;BU)",
       EntryRole::parent_folder,
       {USERS},
       true},
      {"users get full control of every file inside, as a folder further up",
       "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;" READ_EXECUTE ";;;BU)(A;OIIO;FA;;;BU)",
       EntryRole::folder_above,
       {},
       true},
      {"object-inherit write that also applies to the folder",
       system_owned + "(A;OI;0x2;;;BU)",
       EntryRole::own_folder,
       {USERS}},
      {"subfolders inherit write", system_owned + "(A;CIIO;GW;;;AU)", EntryRole::own_folder, {AUTHENTICATED_USERS}},
      {"inherited templates of trusted accounts",
       system_owned + "(A;OICIIO;GA;;;SY)(A;OICIIO;GA;;;" + OWN + ")",
       EntryRole::own_folder,
       {}},
      {"read templates for users", system_owned + "(A;OICIIO;GXGR;;;BU)", EntryRole::own_folder, {}},
      // CREATOR OWNER is whoever adds an entry, which the folder's own rights
      // already decide.
      {"creator owner template", system_owned + "(A;OICIIO;GA;;;CO)(A;OICIIO;GA;;;CG)", EntryRole::own_folder, {}},
      // Nobody else may add entries to the folder that holds the program's
      // folder either.
      {"users may add folders beside the program's folder",
       system_owned + "(A;;0x4;;;BU)",
       EntryRole::parent_folder,
       {USERS}},
      {"users may add files beside the program's folder",
       system_owned + "(A;;0x2;;;BU)",
       EntryRole::parent_folder,
       {USERS}},
      {"inherited write applies", system_owned + "(A;ID;FA;;;BU)", EntryRole::file, {USERS}, true},
      // OWNER RIGHTS stands for the owner.
      {"owner rights of a trusted owner", system_owned + "(A;;FA;;;OW)", EntryRole::file, {}},
      {"owner rights of a user", "O:" + ALICE + "D:(A;;FA;;;SY)(A;;FA;;;OW)", EntryRole::file, {ALICE}},
      // A deny ACE is not weighed against an allow ACE.
      {"denied write before allowed write", system_owned + "(D;;0x2;;;BU)(A;;0x2;;;BU)", EntryRole::file, {USERS}},
      {"every changer once, the owner first",
       "O:" + ALICE + "D:(A;;FA;;;BU)(A;;0x2;;;" + ALICE + ")(A;;SD;;;BU)(A;;WD;;;WD)",
       EntryRole::file,
       {ALICE, USERS, EVERYONE},
       true},
      // Readable by every local user.
      {"readable by authenticated users", system_owned + "(A;;0x1;;;AU)", EntryRole::file, {}, true},
      {"readable by everyone", system_owned + "(A;;GR;;;WD)", EntryRole::file, {}, true},
      {"readable by the service only", system_owned + "(A;;FR;;;" + OWN + ")", EntryRole::file, {}},
      {"readable only inherited by children", system_owned + "(A;OICIIO;GR;;;BU)", EntryRole::file, {}},
      {"readable by users but denied to one",
       system_owned + "(D;;0x1;;;" + ALICE + ")(A;;" READ_EXECUTE ";;;BU)",
       EntryRole::file,
       {}},
      {"executable by users, not readable", system_owned + "(A;;0x20;;;BU)", EntryRole::file, {}},
  };
}

TEST(SecurityDescriptorRule, TableOfDescriptors) {
  for (const Case& test : cases()) {
    SCOPED_TRACE(test.title + ": " + test.sddl);
    const DescriptorVerdict verdict = judge(test.sddl, test.role);
    EXPECT_EQ(verdict.changers, test.changers);
    EXPECT_EQ(verdict.readable_by_everyone, test.readable);
  }
}

TEST(SecurityDescriptorRule, MissingDaclLetsEveryoneChange) {
  // Built by hand: SDDL cannot say "no DACL" under Wine (it makes an empty one).
  SECURITY_DESCRIPTOR descriptor{};
  ASSERT_TRUE(::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  const LocalMemory system = sid_from("S-1-5-18");
  ASSERT_TRUE(::SetSecurityDescriptorOwner(&descriptor, system.get(), FALSE));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
  const LocalMemory own = sid_from(OWN);
  EXPECT_EQ(judge_security_descriptor(&descriptor, own.get(), EntryRole::file).changers,
            std::vector<std::string>{EVERYONE});

  // An empty DACL grants nobody anything.
  EXPECT_EQ(judge("O:SYD:", EntryRole::file).changers, std::vector<std::string>{});
}

// An ACE of a type the rule does not know refuses the entry, whatever it
// seems to grant: ACE types the rule reads are allow and deny ones only.
TEST(SecurityDescriptorRule, AnAceOfAnUnknownTypeRefuses) {
  const LocalMemory system = sid_from("S-1-5-18");
  const LocalMemory users = sid_from(USERS);
  const LocalMemory own = sid_from(OWN);
  ASSERT_TRUE(system && users && own);
  for (const BYTE type : {BYTE{SYSTEM_AUDIT_ACE_TYPE}, BYTE{ACCESS_ALLOWED_COMPOUND_ACE_TYPE},
                          BYTE{SYSTEM_MANDATORY_LABEL_ACE_TYPE}, BYTE{0x7f}}) {
    SCOPED_TRACE("ACE type " + std::to_string(type));
    alignas(DWORD) BYTE acl_bytes[256] = {};
    auto* acl = reinterpret_cast<PACL>(acl_bytes);
    ASSERT_TRUE(::InitializeAcl(acl, sizeof acl_bytes, ACL_REVISION_DS));
    ASSERT_TRUE(::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, system.get()));
    // Shaped like an allow ACE that lets Users read, with another type.
    const DWORD sid_size = ::GetLengthSid(users.get());
    alignas(DWORD) BYTE ace_bytes[128] = {};
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace_bytes);
    ace->Header.AceType = type;
    ace->Header.AceSize = static_cast<WORD>(offsetof(ACCESS_ALLOWED_ACE, SidStart) + sid_size);
    ace->Mask = FILE_GENERIC_READ;
    ASSERT_TRUE(::CopySid(sid_size, &ace->SidStart, users.get()));
    ASSERT_TRUE(::AddAce(acl, ACL_REVISION_DS, MAXDWORD, ace, ace->Header.AceSize)) << ::GetLastError();

    SECURITY_DESCRIPTOR descriptor{};
    ASSERT_TRUE(::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(::SetSecurityDescriptorOwner(&descriptor, system.get(), FALSE));
    ASSERT_TRUE(::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
    for (const EntryRole role : {EntryRole::file, EntryRole::own_folder, EntryRole::folder_above}) {
      EXPECT_EQ(judge_security_descriptor(&descriptor, own.get(), role).changers,
                std::vector<std::string>{"ACE type " + std::to_string(type)});
    }
  }
}

// Gives Everyone full access to `path`. Wine keeps only the unix mode of a
// new DACL: this turns into the other-write bit, which it reports back as
// Everyone's ACE.
void let_everyone_change(const std::filesystem::path& path) {
  const LocalMemory descriptor = descriptor_from("D:(A;;FA;;;WD)");
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted));
  std::wstring text = path.wstring();
  ASSERT_EQ(
      ::SetNamedSecurityInfoW(text.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr),
      static_cast<DWORD>(ERROR_SUCCESS));
}

class TrustedLocationTest : public test::TempDirTest {
 protected:
  LocationCheck check_location_as(const std::filesystem::path& path, const std::optional<std::string>& account) {
    const UniqueHandle file(to_native(::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                                                    nullptr, OPEN_EXISTING, 0, nullptr)));
    EXPECT_TRUE(file.valid()) << path.string() << ": error " << ::GetLastError();
    return check_location(file.get(), account);
  }
  LocationCheck check(const std::filesystem::path& path) { return check_location_as(path, std::nullopt); }
};

TEST_F(TrustedLocationTest, FileOfThisAccountPassesAndOneEveryoneMayWriteDoesNot) {
  const std::filesystem::path program = write_file("program.exe", "MZ");
  const LocationCheck plain = check(program);
  ASSERT_EQ(plain.verdict, LocationCheck::Verdict::trusted)
      << plain.untrusted_path << (plain.changers.empty() ? "" : " " + plain.changers.front().id);
  EXPECT_EQ(plain.file_path, std::filesystem::canonical(program).string());

  // Judged for a service running as LocalSystem, this account's own file is
  // this account's to change.
  const LocationCheck for_system = check_location_as(program, "S-1-5-18");
  EXPECT_EQ(for_system.verdict, LocationCheck::Verdict::changeable_by_others);
  EXPECT_FALSE(for_system.changers.empty());

  ASSERT_NO_FATAL_FAILURE(let_everyone_change(program));
  const LocationCheck open = check(program);
  EXPECT_EQ(open.verdict, LocationCheck::Verdict::changeable_by_others);
  EXPECT_EQ(open.untrusted_path, plain.file_path);
  EXPECT_EQ(open.changers, (std::vector<Changer>{{Changer::Kind::account, EVERYONE}}));
}

// Wine shows the rule on real files as "other-writable or not": a file that
// everyone may change beside the program refuses the program.
TEST_F(TrustedLocationTest, AnEntryOthersCanChangeBesideTheProgramRefusesIt) {
  const std::filesystem::path program = write_file("program.exe", "MZ");
  const std::filesystem::path library = write_file("helper.dll", "MZ");
  ASSERT_EQ(check(program).verdict, LocationCheck::Verdict::trusted);

  ASSERT_NO_FATAL_FAILURE(let_everyone_change(library));
  const LocationCheck beside = check(program);
  EXPECT_EQ(beside.verdict, LocationCheck::Verdict::changeable_by_others);
  EXPECT_EQ(beside.untrusted_path, std::filesystem::canonical(library).string());
  EXPECT_EQ(beside.changers, (std::vector<Changer>{{Changer::Kind::account, EVERYONE}}));
}

TEST_F(TrustedLocationTest, DeviceHasNoPlaceInAFolderTree) {
  const UniqueHandle device(
      to_native(::CreateFileW(L"NUL", READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr)));
  ASSERT_TRUE(device.valid());
  EXPECT_EQ(check_location(device.get()).verdict, LocationCheck::Verdict::not_a_local_file);
}

TEST(DescribeChanger, NamesWellKnownAccounts) {
  EXPECT_EQ(describe_changer({Changer::Kind::account, "S-1-5-32-545"}), "BUILTIN\\Users (S-1-5-32-545)");
  EXPECT_EQ(describe_changer({Changer::Kind::account, "S-1-5-21-1-2-3-999999"}), "S-1-5-21-1-2-3-999999");
  EXPECT_EQ(describe_changer({Changer::Kind::account, ""}), "an unknown owner");
}

}  // namespace
}  // namespace zelvora::platform::win32
