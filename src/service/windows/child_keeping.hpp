#pragma once
// The held child across a restart of the service's process (Windows).
//
// The record of the held child (hub/child_record.hpp: its id, creation time,
// image volume serial number and file index, path, argument length and
// start) is kept as the value HeldChild (REG_BINARY, the record's text) in
// HKLM\SOFTWARE\ZelvoraHelperService. A service started later opens the
// recorded process and takes it back when it is still that very process;
// its log is not captured again (the pipe went with the process that read
// it). The value goes when the child is reaped, stopped or replaced.
//
// The key is not the service's own: an MSI upgrade deletes the old service,
// and its key with it, before it installs the new one, which must still find
// the record. A full uninstall deletes it (packaging/windows/build-msi).
//
// Only administrators and the system may create or write a key directly
// below HKLM\SOFTWARE, as they alone may change the program the service runs
// (its ImagePath): the record is no less trusted than the service itself.
// It is checked all the same: a record that is malformed, or whose process
// has gone or is another one, is discarded with a line in the service's log
// (standard error and the Application event log) and never acted on.
//
// Thread safety: the keeper is called by the hub under its child lock;
// take_back_child runs once, at start, before serving.

#include <memory>
#include <string_view>

#include "control/held_child.hpp"

namespace zelvora::service {

// Where the record is kept, below HKEY_LOCAL_MACHINE.
inline constexpr std::wstring_view CHILD_RECORD_KEY = L"SOFTWARE\\ZelvoraHelperService";
inline constexpr std::wstring_view CHILD_RECORD_VALUE = L"HeldChild";

std::shared_ptr<ChildKeeper> make_child_keeper();

// Takes back the child the recorded value names, handing it to the service's
// hub (held_child.hpp); discards a record it cannot verify.
void take_back_child();

}  // namespace zelvora::service
