#pragma once
// Who may start and stop, as the administrator sets it on Windows: the
// REG_MULTI_SZ value ControlGroups under the service's Parameters key, one
// account or group name ("HOST\zelvora", "Administrators") or SID
// ("S-1-5-32-544") per string. Read and resolved once, at service start.
// Absent or without entries: everyone may, as by default. The installer
// never writes it, so an upgrade keeps the administrator's choice.
// Thread safety: call from one thread (the service main thread, at start).

#include <string>
#include <string_view>
#include <vector>

#include "control/access_policy.hpp"

namespace zelvora::service {

inline constexpr const wchar_t* CONTROL_GROUPS_KEY =
    L"SYSTEM\\CurrentControlSet\\Services\\ZelvoraHelperService\\Parameters";
inline constexpr const wchar_t* CONTROL_GROUPS_VALUE = L"ControlGroups";

// The entries of a REG_MULTI_SZ value's data (strings each ended by a NUL,
// the list by an empty one; a missing final NUL is tolerated), in UTF-8,
// white space around each trimmed, empty ones dropped. An entry that is not
// valid UTF-16 is left out and named in `problems`.
std::vector<std::string> split_control_groups(std::wstring_view data, std::vector<std::string>& problems);

// The policy the value `CONTROL_GROUPS_VALUE` under HKEY_LOCAL_MACHINE\`key`
// sets. Fails closed: a value of another type than REG_MULTI_SZ or REG_SZ
// (taken as one entry), or one that cannot be read, leaves LocalSystem
// alone; each entry that names nobody is left out. Every such problem is
// added to `problems`, one line each.
control::AccessPolicy read_control_groups(const wchar_t* key, std::vector<std::string>& problems);

}  // namespace zelvora::service
