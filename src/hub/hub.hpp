#pragma once
// The process hub: the one child the service launched, how the last one
// ended, and the log of what its children wrote to standard error.
//
// Locks. ChildSlot::mutex_ (the child lock) guards the members of ChildSlot;
// LogBuffer::mutex_ (the log lock) guards the log entries. When both are
// needed they are taken in that order, child lock first; nothing takes the
// child lock while it holds the log lock. Reader threads take only the log
// lock. No file is read, no pipe is read and nothing is waited for under the
// log lock. The watch on a child's end only tries the child lock: when a
// start or stop holds it, the watch is tried again later.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "hub/accepted_digest.hpp"
#include "hub/child_keeper.hpp"
#include "hub/child_record.hpp"
#include "hub/log_buffer.hpp"
#include "platform/process.hpp"

namespace zelvora {

// The record of one held child. Releasing it closes its handles and never
// terminates the child.
class ChildProcess {
 public:
  ChildProcess(platform::ChildHandles handles, ChildRecord record, bool log_captured, std::uint64_t launch)
      : handles_(std::move(handles)), record_(std::move(record)), log_captured_(log_captured), launch_(launch) {}

  // Hands over the read end of the child's standard-error pipe.
  platform::UniqueHandle take_stderr() { return std::move(handles_.stderr_read); }
  platform::NativeHandle process() const noexcept { return handles_.process.get(); }
  // Terminates with exit code 1 (SIGKILL on Linux), with what it started
  // where the system keeps that with it (platform::end_child_and_wait),
  // waits for the end and says how it ended; failures are ignored.
  platform::ProcessEnd terminate_and_wait() noexcept { return platform::end_child_and_wait(handles_); }

  const ChildRecord& record() const noexcept { return record_; }
  // Whether its standard error reaches the log (not for a child taken back
  // after a restart without its pipe).
  bool log_captured() const noexcept { return log_captured_; }
  // Which of the hub's children it is: tells the watch on its end from the
  // watch on a later child's.
  std::uint64_t launch() const noexcept { return launch_; }

 private:
  platform::ChildHandles handles_;
  ChildRecord record_;
  bool log_captured_;
  std::uint64_t launch_;
};

// How the last child that the hub held ended.
struct ChildEnd {
  std::uint64_t pid = 0;
  platform::ProcessEnd how;
  bool stopped = false;       // ended by stop() or by a replacing start()
  std::int64_t ended_at = 0;  // seconds since 1970-01-01T00:00:00Z

  friend bool operator==(const ChildEnd&, const ChildEnd&) = default;
};

// What the hub holds, as status() reads it.
struct HubStatus {
  std::optional<ChildRecord> child;
  bool log_captured = false;  // of `child`
  std::optional<ChildEnd> last_end;
};

// Watches a process for its end and then calls `ended`, on some thread;
// again later (the watcher's choice of when) for as long as `ended` returns
// false. The watcher must not call `ended` before returning.
using EndWatcher = std::function<void(platform::NativeHandle process, std::function<bool()> ended)>;

// The one child the hub holds, behind the child lock. Shared with the
// watches on children's ends, which may outlive a test's hub.
struct ChildSlot {
  std::mutex mutex_;
  std::optional<ChildProcess> child_;    // guarded by mutex_
  std::optional<ChildEnd> last_end_;     // guarded by mutex_
  std::uint64_t launches_ = 0;           // guarded by mutex_
  std::shared_ptr<ChildKeeper> keeper_;  // guarded by mutex_
  EndWatcher watch_;                     // guarded by mutex_

  // Releases the held child, which ended as `end` says, and tells the
  // keeper. Requires mutex_.
  void release_locked(const ChildEnd& end);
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

  // The held child and the last end. A held child found ended is reaped
  // and released first, so the answer never shows a child that has gone.
  HubStatus status();

  // From now on every held child (the one held now too) is watched by
  // `watch`, which reaps it as soon as it ends (without one, an ended child is reaped at the next
  // status, start or stop).
  void watch_ends_with(EndWatcher watch);
  // From now on `keeper` is told of every child held and let go.
  void keep_children_with(std::shared_ptr<ChildKeeper> keeper);
  // Holds a child this service launched before a restart of its process:
  // `process` has been checked to be the one `record` names; `stderr_read`,
  // when valid, is its standard-error pipe, read into the log again. False,
  // and nothing taken, when a child is held already.
  bool adopt(ChildRecord record, platform::UniqueHandle process, platform::UniqueHandle stderr_read);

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
  // Stores `child` as the held one, tells the keeper, starts its reader
  // (when it has its pipe) and its watch. Requires the child lock.
  void hold_locked(ChildProcess child);
  // Hands the held child to the end watcher. Requires the child lock, a
  // held child and a watcher.
  void watch_locked();

  const std::string accepted_;
  std::shared_ptr<ChildSlot> slot_;
  std::shared_ptr<LogBuffer> log_;  // shared with reader threads that may outlive a test's hub
};

}  // namespace zelvora
