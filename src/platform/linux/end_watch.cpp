// The end of a child seen by the reactor: a duplicate of its pidfd, waited
// on for readability by an Asio stream descriptor.
// Thread safety: each watch is owned by its one pending wait.

#include <fcntl.h>

#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/end_watch.hpp"

namespace zelvora::platform {

void watch_for_end(const boost::asio::any_io_executor& executor, NativeHandle process, std::function<void()> on_end) {
  UniqueHandle duplicate{::fcntl(static_cast<int>(process), F_DUPFD_CLOEXEC, 3)};
  boost::system::error_code ec;
  auto descriptor = std::make_shared<boost::asio::posix::stream_descriptor>(executor);
  if (duplicate) descriptor->assign(static_cast<int>(duplicate.get()), ec);
  if (!duplicate || ec) {
    boost::asio::post(executor, std::move(on_end));
    return;
  }
  duplicate.release();  // the descriptor object owns it now
  descriptor->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                         [descriptor, on_end = std::move(on_end)](const boost::system::error_code&) { on_end(); });
}

}  // namespace zelvora::platform
