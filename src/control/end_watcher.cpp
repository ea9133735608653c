// The hub's end watcher (rules in end_watcher.hpp).
// Thread safety: each watch and each retry timer is owned by its own pending
// operation.

#include "control/end_watcher.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "platform/end_watch.hpp"

namespace zelvora::control {
namespace {

// A start or stop holds the child lock for a kill and a launch: short.
constexpr auto END_RETRY_DELAY = std::chrono::milliseconds(20);

void tell_hub(const boost::asio::any_io_executor& executor, const std::function<bool()>& ended) {
  if (ended()) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, END_RETRY_DELAY);
  timer->async_wait([timer, executor, ended](const boost::system::error_code&) { tell_hub(executor, ended); });
}

}  // namespace

EndWatcher make_end_watcher(const boost::asio::any_io_executor& executor) {
  return [executor](platform::NativeHandle process, std::function<bool()> ended) {
    platform::watch_for_end(executor, process, [executor, ended = std::move(ended)] { tell_hub(executor, ended); });
  };
}

}  // namespace zelvora::control
