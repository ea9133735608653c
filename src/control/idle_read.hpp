#pragma once
// How a connection with nothing to do waits for its client's next bytes: a
// read into a few bytes held inline, so that a waiting connection holds no
// read buffer; one is made only once bytes have arrived. A bare readiness
// wait would not do: Asio's can miss data that arrived before it was armed.
// Thread safety: one read at a time, on the connection's strand.

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace zelvora::control {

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
