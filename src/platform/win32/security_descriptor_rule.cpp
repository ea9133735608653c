// The trusted-location rule over one security descriptor: its owner and the
// ACEs of its DACL.

#include "platform/win32/security_descriptor_rule.hpp"

#include <sddl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "platform/win32/win32_text.hpp"

namespace zelvora::platform::win32 {
namespace {

constexpr std::string_view LOCAL_SYSTEM = "S-1-5-18";
constexpr std::string_view ADMINISTRATORS = "S-1-5-32-544";
constexpr std::string_view TRUSTED_INSTALLER = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
// Stands for the owner, whoever that is: judged as the owner.
constexpr std::string_view OWNER_RIGHTS = "S-1-3-4";
constexpr std::string_view EVERYONE = "S-1-1-0";
// Stand for whoever creates an entry below; only inherit-only ACEs name them.
constexpr std::string_view CREATOR_OWNER = "S-1-3-0";
constexpr std::string_view CREATOR_GROUP = "S-1-3-1";
constexpr std::array<std::string_view, 3> EVERY_LOCAL_USER = {EVERYONE, "S-1-5-32-545" /* Users */,
                                                              "S-1-5-11" /* Authenticated Users */};

// Rights that change the entry, rename, replace or delete it, or give them.
// For a folder FILE_WRITE_DATA is add-file and FILE_APPEND_DATA add-subfolder.
constexpr ACCESS_MASK CHANGING_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | FILE_DELETE_CHILD | WRITE_DAC |
                                        WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
constexpr ACCESS_MASK ADDING_RIGHTS = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;
constexpr ACCESS_MASK READING_RIGHTS = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;

// One ACE of a DACL, with the parts the rule needs.
struct AceView {
  bool known = false;  // one of the allow and deny types
  bool allows = false;
  bool denies = false;
  ACCESS_MASK mask = 0;
  PSID sid = nullptr;
};

AceView view_ace(void* ace) {
  const auto* header = static_cast<const ACE_HEADER*>(ace);
  AceView view;
  switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
    case ACCESS_DENIED_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_ACE_TYPE: {
      // The four share one layout up to the SID.
      auto* plain = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      view.mask = plain->Mask;
      view.sid = &plain->SidStart;
      break;
    }
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE: {
      // The two GUIDs before the SID are there only when their flags say so.
      auto* object = static_cast<ACCESS_ALLOWED_OBJECT_ACE*>(ace);
      auto* sid = reinterpret_cast<BYTE*>(&object->ObjectType);
      if ((object->Flags & ACE_OBJECT_TYPE_PRESENT) != 0) sid += sizeof(GUID);
      if ((object->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) != 0) sid += sizeof(GUID);
      view.mask = object->Mask;
      view.sid = sid;
      break;
    }
    default: return view;  // audit, label, compound, or a type yet to come
  }
  view.known = true;
  const BYTE type = header->AceType;
  view.denies = type == ACCESS_DENIED_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_ACE_TYPE ||
                type == ACCESS_DENIED_OBJECT_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE;
  view.allows = !view.denies;
  return view;
}

}  // namespace

std::string sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !::IsValidSid(sid) || !::ConvertSidToStringSidW(sid, &text)) return {};
  const LocalMemory owned(text);
  return to_utf8(text).value_or(std::string{});
}

DescriptorVerdict judge_security_descriptor(PSECURITY_DESCRIPTOR descriptor, PSID own_account, EntryRole role) {
  DescriptorVerdict verdict;
  const std::string own = sid_text(own_account);
  auto add_changer = [&verdict](std::string sid) {
    if (std::find(verdict.changers.begin(), verdict.changers.end(), sid) == verdict.changers.end()) {
      verdict.changers.push_back(std::move(sid));
    }
  };

  PSID owner_sid = nullptr;
  BOOL defaulted = FALSE;
  std::string owner;
  if (::GetSecurityDescriptorOwner(descriptor, &owner_sid, &defaulted)) owner = sid_text(owner_sid);
  auto trusted = [&](std::string_view sid) {
    return sid == LOCAL_SYSTEM || sid == ADMINISTRATORS || sid == TRUSTED_INSTALLER || (!own.empty() && sid == own);
  };
  const bool owner_trusted = !owner.empty() && trusted(owner);
  if (!owner_trusted) add_changer(owner);

  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || dacl == nullptr) {
    add_changer(std::string(EVERYONE));
    return verdict;
  }

  const ACCESS_MASK changing = role == EntryRole::folder_above ? CHANGING_RIGHTS & ~ADDING_RIGHTS : CHANGING_RIGHTS;
  // What the entries of these folders inherit is a right over them.
  const bool inherited_rights_count = role == EntryRole::own_folder || role == EntryRole::parent_folder;
  bool read_granted = false;
  bool read_denied = false;
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* ace = nullptr;
    if (!::GetAce(dacl, index, &ace)) {
      add_changer("unreadable ACE " + std::to_string(index));
      continue;
    }
    const BYTE flags = static_cast<const ACE_HEADER*>(ace)->AceFlags;
    const AceView view = view_ace(ace);
    if (!view.known) {
      add_changer("ACE type " + std::to_string(static_cast<const ACE_HEADER*>(ace)->AceType));
      continue;
    }
    std::string sid = sid_text(view.sid);
    if (sid == OWNER_RIGHTS) sid = owner;
    const bool inherit_only = (flags & INHERIT_ONLY_ACE) != 0;
    const bool passed_on = (flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) != 0;
    if (view.allows && inherited_rights_count && passed_on && sid != CREATOR_OWNER && sid != CREATOR_GROUP &&
        (view.mask & CHANGING_RIGHTS) != 0 && !trusted(sid)) {
      add_changer(sid);
    }
    // Otherwise an inherit-only ACE is only a template for entries below.
    if (inherit_only) continue;
    if (view.denies) {
      read_denied = read_denied || (view.mask & READING_RIGHTS) != 0;
      continue;
    }
    if ((view.mask & changing) != 0 && !trusted(sid)) add_changer(sid);
    if ((view.mask & READING_RIGHTS) != 0 &&
        std::find(EVERY_LOCAL_USER.begin(), EVERY_LOCAL_USER.end(), sid) != EVERY_LOCAL_USER.end()) {
      read_granted = true;
    }
  }
  verdict.readable_by_everyone = read_granted && !read_denied;
  return verdict;
}

}  // namespace zelvora::platform::win32
