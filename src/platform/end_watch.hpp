#pragma once
// Noticing a child's end on the event loop, without a thread of its own: the
// reactor watches a pidfd (Linux; it reads as ready once the process has
// ended), or the system's wait pool watches the process handle (Windows,
// RegisterWaitForSingleObject under Asio's object_handle).
//
// Thread safety: callable from any thread; `on_end` runs once on `executor`.

#include <functional>

#include <boost/asio/any_io_executor.hpp>

#include "platform/handle.hpp"

namespace zelvora::platform {

// Calls `on_end` on `executor` once the process behind `process` has ended.
// The watch holds a duplicate of the handle, so `process` may be closed
// meanwhile; the watch ends with the process (a process that is terminated
// instead ends it too). When the handle cannot be duplicated or watched,
// `on_end` runs at once (posted): the caller then looks for itself.
void watch_for_end(const boost::asio::any_io_executor& executor, NativeHandle process, std::function<void()> on_end);

}  // namespace zelvora::platform
