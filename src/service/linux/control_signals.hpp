#pragma once
// The main thread's side of the host: systemd's control signals, taken by
// sigwait on the main thread and handed to control_handler.
//
// Thread safety: take_control_signals must run on the main thread before any
// other thread exists, so that every thread inherits the blocked mask and no
// thread but the waiting one ever receives a control signal.

namespace zelvora::service {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (and so in every
// thread it starts later) and ignores SIGPIPE process-wide, so that a write to
// a closed connection is an error instead of the end of the process.
void take_control_signals();

// Waits for the control signals forever and hands each to control_handler.
// Returns never: the stop control ends the process from inside the loop.
[[noreturn]] void dispatch_control_signals();

}  // namespace zelvora::service
