#pragma once
// Processes in the Linux tests: the helper child, descriptors, pid files.
// Thread safety: plain functions, used from the test thread.

#include <string>
#include <string_view>

namespace zelvora::test {

// The helper child built with the project (handed over by CTest).
std::string helper_child_path();
// Number of descriptors this process has open.
int open_descriptor_count();
// Whether a process with this id exists (a zombie counts).
bool process_exists(long pid);
// Reads the id a helper child wrote with --pid-file, waiting for it.
long wait_for_pid_file(const std::string& path);
// `text` (a service's standard error) without the lines of its records for
// the system log ("<6>listening on ...": a priority in angle brackets).
std::string without_log_records(std::string_view text);

}  // namespace zelvora::test
