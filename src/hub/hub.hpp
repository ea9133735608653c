#pragma once
// The process hub: the one child the service launched and the log of what
// its children wrote to standard error.
//
// Locks. ChildSlot::mutex_ (the child lock) guards ChildSlot::child_;
// LogBuffer::mutex_ (the log lock) guards the log entries. When both are
// needed they are taken in that order, child lock first; nothing takes the
// child lock while it holds the log lock. Reader threads take only the log
// lock. No file is read, no pipe is read and nothing is waited for under the
// log lock.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "hub/accepted_digest.hpp"
#include "hub/log_buffer.hpp"
#include "platform/process.hpp"

namespace zelvora {

// The record of one launched child. Releasing it closes its handles and
// never terminates the child.
class ChildProcess {
 public:
  explicit ChildProcess(platform::ChildHandles handles) : handles_(std::move(handles)) {}

  // Hands over the read end of the child's standard-error pipe.
  platform::UniqueHandle take_stderr() { return std::move(handles_.stderr_read); }
  // Terminates with exit code 1 (SIGKILL on Linux) and waits for the end;
  // failures are ignored.
  void terminate_and_wait() noexcept { platform::terminate_and_wait(handles_.process.get()); }

 private:
  platform::ChildHandles handles_;
};

// The one child the hub holds, behind the child lock.
struct ChildSlot {
  std::mutex mutex_;
  std::optional<ChildProcess> child_;  // guarded by mutex_
};

// What a start returns when its client went away before the launch.
inline constexpr std::string_view START_CANCELLED_TEXT = "The start was cancelled: its client has gone";

// The process hub. Hub::instance() is the one process-wide object; it is
// created on first use and never destroyed.
// Thread safety: every operation may be called from any thread, concurrently.
class Hub {
 public:
  // The process-wide hub, which launches only programs with accepted_digest.
  static Hub& instance();

  // A hub of its own (tests): launches only programs whose SHA-256 digest is
  // `accepted` (64 lower-case hex digits). Destroying it releases a held
  // child without terminating it; its reader threads keep its log alive.
  explicit Hub(std::string_view accepted = accepted_digest);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Checks the file at `path` against the accepted digest and, when it
  // matches, replaces the held child by a launch of it with `arg` as its one
  // argument. Returns the empty text on success, else the refusal or
  // launch-error text for the client (a launch error is also logged).
  std::string start(const std::string& path, const std::string& arg);
  // The same for a client that may go away: once stop is requested on
  // `cancelled` (the client has gone), nothing is launched and the held
  // child is left alone; the text is then START_CANCELLED_TEXT.
  std::string start(const std::string& path, const std::string& arg, const std::stop_token& cancelled);
  // Terminates, waits for and releases the held child, if any. Returns "".
  std::string stop();

  void append_log_line(std::string line);
  std::string render_logs() const;
  // The same text, shared: rendered once per change of the log.
  std::shared_ptr<const std::string> rendered_logs() const;
  // Starts a detached reader thread that owns `pipe` and appends each line
  // read from it to this hub's log. Failing to create the thread ends the
  // process with "failed to spawn thread".
  void start_stderr_reader(platform::UniqueHandle pipe);

 private:
  // Takes the child out of the slot, terminates it and waits for it.
  // Requires the child lock.
  void stop_locked();

  const std::string accepted_;
  ChildSlot slot_;
  std::shared_ptr<LogBuffer> log_;  // shared with reader threads that may outlive a test's hub
};

}  // namespace zelvora
