#pragma once
// The trusted-location rule for one file or folder, judged from its security
// descriptor alone (owner and DACL), so that it can be tested on descriptors
// built from SDDL text: Wine makes up file ACLs from unix mode bits.
//
// Trusted accounts: LocalSystem, Administrators, TrustedInstaller and the
// account given as the process's own. Everyone else is a changer when it owns
// the entry (an owner may always rewrite the DACL) or when an allow ACE that
// applies to the entry itself (not inherit-only) grants it a changing right.
// In the program's own folder and the folder that holds it, an ACE that
// entries inherit (object- or container-inherit, inherit-only too) counts as
// well: it is a right over every file put there later. CREATOR OWNER and
// CREATOR GROUP stand for whoever adds the entry, and adding is judged by
// itself. Deny ACEs are not weighed against allow ACEs: that can only call an
// entry changeable that is not, never the other way round. A missing DACL
// grants everything to everyone; an ACE of a type the rule does not know
// refuses the entry.
//
// Thread safety: pure functions.

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace zelvora::platform::win32 {

// Memory that a Windows call allocated with LocalAlloc (descriptors, SIDs).
struct LocalFreeDeleter {
  void operator()(void* memory) const noexcept { ::LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreeDeleter>;

enum class EntryRole {
  folder_above,   // may let others add files and subfolders
  parent_folder,  // holds the program's own folder: nothing may be added to it
  own_folder,     // the program's own folder: nothing may be added beside it
  file,           // the program, or any other entry of its own folder
};

struct DescriptorVerdict {
  // SIDs ("S-1-5-32-545") of the accounts besides the trusted ones that can
  // change the entry, the owner first, each once; "S-1-1-0" for a missing DACL,
  // "" for a missing owner, "ACE type <n>" for an ACE the rule does not know
  // and "unreadable ACE <i>" for one it cannot read (fail closed: whom it
  // grants what cannot be told).
  std::vector<std::string> changers;
  // Read access granted to Everyone, Users or Authenticated Users and denied
  // to nobody.
  bool readable_by_everyone = false;
};

DescriptorVerdict judge_security_descriptor(PSECURITY_DESCRIPTOR descriptor, PSID own_account, EntryRole role);

// The SID in its string form ("S-1-5-18"); empty when it cannot be converted.
std::string sid_text(PSID sid);

}  // namespace zelvora::platform::win32
