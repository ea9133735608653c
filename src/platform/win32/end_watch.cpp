// The end of a child seen without a thread of its own: a duplicate of its
// process handle in an Asio object_handle, which waits through the system's
// wait pool (RegisterWaitForSingleObject).
// Thread safety: each watch is owned by its one pending wait.

#include <windows.h>

#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include "platform/end_watch.hpp"
#include "platform/win32/win32_text.hpp"

namespace zelvora::platform {

void watch_for_end(const boost::asio::any_io_executor& executor, NativeHandle process, std::function<void()> on_end) {
  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), win32::to_handle(process), ::GetCurrentProcess(), &duplicate,
                         SYNCHRONIZE, FALSE, 0)) {
    boost::asio::post(executor, std::move(on_end));
    return;
  }
  boost::system::error_code ec;
  auto handle = std::make_shared<boost::asio::windows::object_handle>(executor);
  handle->assign(duplicate, ec);
  if (ec) {
    ::CloseHandle(duplicate);
    boost::asio::post(executor, std::move(on_end));
    return;
  }
  handle->async_wait([handle, on_end = std::move(on_end)](const boost::system::error_code&) { on_end(); });
}

}  // namespace zelvora::platform
