// Hub::start and Hub::stop: the child slot's life, and the log's entry points.
//
// Thread safety: the child lock is held by stop() from before it looks at the
// slot until the old child has ended and been released, and by an accepted
// start() from that same stop until the new child is stored and its reader
// started, so two accepted starts cannot interleave. The launch check runs
// before, without any lock, so checks hash in parallel.

#include "hub/hub.hpp"

#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "hub/launch_check.hpp"
#include "hub/launch_error_text.hpp"
#include "hub/stderr_reader.hpp"

namespace zelvora {

Hub& Hub::instance() {
  // Made once, thread-safely, on first use; never destroyed, because reader
  // threads and request handlers may use it until the process ends.
  static Hub* const hub = new Hub();
  return *hub;
}

Hub::Hub(std::string_view accepted) : accepted_(accepted), log_(std::make_shared<LogBuffer>()) {}

std::string Hub::start(const std::string& path, const std::string& arg) { return start(path, arg, {}); }

std::string Hub::start(const std::string& path, const std::string& arg, const std::stop_token& cancelled) {
  std::variant<platform::CheckedFile, std::string> checked = check_launch(path, accepted_, cancelled);
  // Nobody waits for this launch any more: the hashing stopped at its next
  // read, or the file was hashed meanwhile; nothing is launched.
  if (cancelled.stop_requested()) return std::string(START_CANCELLED_TEXT);
  if (auto* refusal = std::get_if<std::string>(&checked)) return std::move(*refusal);
  platform::CheckedFile program = std::get<platform::CheckedFile>(std::move(checked));

  std::lock_guard lock(slot_.mutex_);
  stop_locked();
  std::variant<platform::ChildHandles, platform::LaunchError> launched = platform::launch_child(program, arg);
  program.file.reset();  // writers may proceed once the launch has been tried
  if (auto* error = std::get_if<platform::LaunchError>(&launched)) {
    std::string text = launch_error_text(*error);
    append_log_line(text);
    return text;
  }
  ChildProcess& child = slot_.child_.emplace(std::get<platform::ChildHandles>(std::move(launched)));
  start_stderr_reader(child.take_stderr());
  return {};
}

std::string Hub::stop() {
  std::lock_guard lock(slot_.mutex_);
  stop_locked();
  return {};
}

void Hub::stop_locked() {
  if (!slot_.child_) return;
  ChildProcess child = std::move(*slot_.child_);
  slot_.child_.reset();
  child.terminate_and_wait();
}  // the record is released here, closing its handles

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
