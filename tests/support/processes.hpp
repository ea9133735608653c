#pragma once
// Processes in the Linux tests: the helper child, descriptors, pid files.
// Thread safety: plain functions, used from the test thread.

#include <string>

namespace zelvora::test {

// The helper child built with the project (handed over by CTest).
std::string helper_child_path();
// Number of descriptors this process has open.
int open_descriptor_count();
// Whether a process with this id exists (a zombie counts).
bool process_exists(long pid);
// Reads the id a helper child wrote with --pid-file, waiting for it.
long wait_for_pid_file(const std::string& path);

}  // namespace zelvora::test
