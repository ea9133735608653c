// Hub::start, Hub::stop and Hub::status: the child slot's life, and the log's
// entry points.
//
// Thread safety: the child lock is held by stop() from before it looks at the
// slot until the old child has ended and been released, and by an accepted
// start() from that same stop until the new child is stored and its reader
// started, so two accepted starts cannot interleave. The launch check runs
// before, without any lock, so checks hash in parallel. The watch on a
// child's end takes the lock only if it is free (see hub.hpp).

#include "hub/hub.hpp"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "hub/launch_check.hpp"
#include "hub/launch_error_text.hpp"
#include "hub/stderr_reader.hpp"

namespace zelvora {
namespace {

std::int64_t seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What the hub records of a child it has just launched. Its identity is read
// at once; a child that has already ended has none but its id.
ChildRecord record_launch(const platform::ChildHandles& handles, const platform::CheckedFile& program,
                          std::size_t arg_length) {
  ChildRecord record;
  if (auto identity = platform::identify_process(handles.process.get())) {
    record.identity = *identity;
  } else {
    record.identity.pid = platform::process_id(handles.process.get()).value_or(0);
  }
  record.path = program.full_path;
  record.arg_length = arg_length;
  record.started_at = seconds_now();
  return record;
}

// Reaps the held child `launch` if it has ended. False when the child lock
// is taken: the caller tries again later.
bool reap_if_held_and_ended(ChildSlot& slot, std::uint64_t launch) {
  std::unique_lock lock(slot.mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (!slot.child_ || slot.child_->launch() != launch) return true;  // stopped or replaced meanwhile
  if (std::optional<platform::ProcessEnd> end = platform::reap_if_ended(slot.child_->process())) {
    slot.release_locked(ChildEnd{slot.child_->record().identity.pid, *end, false, seconds_now()});
  }
  return true;
}

}  // namespace

void ChildSlot::release_locked(const ChildEnd& end) {
  last_end_ = end;
  child_.reset();
  if (keeper_) keeper_->forget();
}

Hub& Hub::instance() {
  // Made once, thread-safely, on first use; never destroyed, because reader
  // threads and request handlers may use it until the process ends.
  static Hub* const hub = new Hub();
  return *hub;
}

Hub::Hub(std::string_view accepted)
    : accepted_(accepted), slot_(std::make_shared<ChildSlot>()), log_(std::make_shared<LogBuffer>()) {}

std::string Hub::start(const std::string& path, const std::string& arg) { return start(path, arg, {}); }

std::string Hub::start(const std::string& path, const std::string& arg, const std::stop_token& cancelled) {
  std::variant<platform::CheckedFile, std::string> checked = check_launch(path, accepted_, cancelled);
  // Nobody waits for this launch any more: the hashing stopped at its next
  // read, or the file was hashed meanwhile; nothing is launched.
  if (cancelled.stop_requested()) return std::string(START_CANCELLED_TEXT);
  if (auto* refusal = std::get_if<std::string>(&checked)) return std::move(*refusal);
  platform::CheckedFile program = std::get<platform::CheckedFile>(std::move(checked));

  std::lock_guard lock(slot_->mutex_);
  stop_locked();
  std::variant<platform::ChildHandles, platform::LaunchError> launched = platform::launch_child(program, arg);
  if (auto* error = std::get_if<platform::LaunchError>(&launched)) {
    program.file.reset();  // writers may proceed once the launch has been tried
    std::string text = launch_error_text(*error);
    append_log_line(text);
    return text;
  }
  auto& handles = std::get<platform::ChildHandles>(launched);
  ChildRecord record = record_launch(handles, program, arg.size());
  program.file.reset();
  hold_locked(ChildProcess(std::move(handles), std::move(record), true, ++slot_->launches_));
  return {};
}

std::string Hub::stop() {
  std::lock_guard lock(slot_->mutex_);
  stop_locked();
  return {};
}

HubStatus Hub::status() {
  std::lock_guard lock(slot_->mutex_);
  if (slot_->child_) {
    if (std::optional<platform::ProcessEnd> end = platform::reap_if_ended(slot_->child_->process())) {
      slot_->release_locked(ChildEnd{slot_->child_->record().identity.pid, *end, false, seconds_now()});
    }
  }
  HubStatus status;
  if (slot_->child_) {
    status.child = slot_->child_->record();
    status.log_captured = slot_->child_->log_captured();
  }
  status.last_end = slot_->last_end_;
  return status;
}

void Hub::watch_ends_with(EndWatcher watch) {
  std::lock_guard lock(slot_->mutex_);
  slot_->watch_ = std::move(watch);
  if (slot_->child_) watch_locked();  // one taken back before serving began
}

void Hub::keep_children_with(std::shared_ptr<ChildKeeper> keeper) {
  std::lock_guard lock(slot_->mutex_);
  slot_->keeper_ = std::move(keeper);
}

bool Hub::adopt(ChildRecord record, platform::UniqueHandle process, platform::UniqueHandle stderr_read) {
  std::lock_guard lock(slot_->mutex_);
  if (slot_->child_) return false;
  const bool log_captured = stderr_read.valid();
  platform::ChildHandles handles{std::move(process), platform::UniqueHandle{}, std::move(stderr_read),
                                 platform::UniqueHandle{}};
  hold_locked(ChildProcess(std::move(handles), std::move(record), log_captured, ++slot_->launches_));
  return true;
}

void Hub::stop_locked() {
  if (!slot_->child_) return;
  const platform::ProcessEnd end = slot_->child_->terminate_and_wait();
  slot_->release_locked(ChildEnd{slot_->child_->record().identity.pid, end, true, seconds_now()});
}  // the record is released there, closing its handles

void Hub::hold_locked(ChildProcess child) {
  ChildProcess& held = slot_->child_.emplace(std::move(child));
  platform::UniqueHandle stderr_read = held.take_stderr();
  if (slot_->keeper_) slot_->keeper_->keep(held.record(), held.process(), stderr_read.get());
  if (stderr_read) start_stderr_reader(std::move(stderr_read));
  if (slot_->watch_) watch_locked();
}

void Hub::watch_locked() {
  const ChildProcess& held = *slot_->child_;
  slot_->watch_(held.process(), [slot = std::weak_ptr<ChildSlot>(slot_), launch = held.launch()] {
    const std::shared_ptr<ChildSlot> alive = slot.lock();
    return !alive || reap_if_held_and_ended(*alive, launch);
  });
}

void Hub::append_log_line(std::string line) { log_->append(std::move(line)); }

std::string Hub::render_logs() const { return log_->render(); }

std::shared_ptr<const std::string> Hub::rendered_logs() const { return log_->rendered(); }

void Hub::start_stderr_reader(platform::UniqueHandle pipe) {
  try {
    std::thread([log = log_, pipe = std::move(pipe)]() mutable { read_stderr_lines(std::move(pipe), *log); }).detach();
  } catch (const std::system_error&) {
    platform::end_process_on_internal_failure("failed to spawn thread");
  }
}

}  // namespace zelvora
