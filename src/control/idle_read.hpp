#pragma once
// How a connection with nothing to do waits for its client's next bytes,
// holding no read buffer: one is made only once bytes have arrived.
// - IdleRead reads into a few bytes held inline, for a connection that
//   wants its first bytes at once (the protocol detector).
// - wait_for_bytes waits for readability alone, so the connection holds no
//   bytes at all and its pending operation holds no buffer. Asio arms the
//   wait so that bytes which came before it count: on epoll the descriptor
//   is modified, which reports one that is readable already; on IOCP it is
//   a zero-byte read, which completes at once then. It also completes when
//   the client closes or fails, which the read that follows reports.
// Thread safety: one wait or read at a time, on the connection's strand.

#include <array>
#include <cstddef>
#include <memory_resource>
#include <string_view>
#include <utility>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace zelvora::control {

// Waits until `socket` has bytes to read, has been closed by the client or
// has failed; `handler(error_code)` as for async_wait. The operation is
// allocated from the heap at its own size: Asio's per-thread cache (which
// it takes for std::allocator too) would lend it the larger block a reply's
// write left, held for as long as the connection waits.
template <class Socket, class Handler>
void wait_for_bytes(Socket& socket, Handler&& handler) {
  const std::pmr::polymorphic_allocator<std::byte> own_size(std::pmr::new_delete_resource());
  socket.async_wait(Socket::wait_read, boost::asio::bind_allocator(own_size, std::forward<Handler>(handler)));
}

template <std::size_t SIZE>
class IdleRead {
 public:
  // Reads at most SIZE bytes; `handler(error_code, std::size_t)` as for
  // async_read_some.
  template <class Socket, class Handler>
  void async_read(Socket& socket, Handler&& handler) {
    socket.async_read_some(boost::asio::buffer(bytes_), std::forward<Handler>(handler));
  }

  // The `count` bytes the last read brought.
  std::string_view received(std::size_t count) const noexcept { return {bytes_.data(), count}; }

  // Appends the `count` bytes the last read brought to `buffer`.
  void move_into(boost::beast::flat_buffer& buffer, std::size_t count) const {
    buffer.commit(boost::asio::buffer_copy(buffer.prepare(count), boost::asio::buffer(bytes_.data(), count)));
  }

 private:
  std::array<char, SIZE> bytes_;
};

}  // namespace zelvora::control
