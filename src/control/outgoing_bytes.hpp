#pragma once
// What one write of an HTTP/2 connection sends, gathered: bytes copied in
// (frames nghttp2 serialised) and, between them, pieces of shared reply
// bodies, referred to in place and kept alive here until the write is done.
// Thread safety: used on its connection's strand only.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>

namespace zelvora::control {

class OutgoingBytes {
 public:
  void append_copy(std::string_view bytes);
  // `piece` lies within `*owner`.
  void append_shared(const std::shared_ptr<const std::string>& owner, std::string_view piece);

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // The buffers to write, in order; valid until the next change.
  std::span<const boost::asio::const_buffer> buffers();
  // Once a write took `written` more bytes of them: the buffers still to
  // write (empty when all are written), valid until the next change.
  std::span<const boost::asio::const_buffer> after(std::size_t written);
  // Empties the queue and lets go of the shared bodies; the storage stays
  // for the next write.
  void clear();
  // Empties the queue and frees its storage: an idle connection holds none.
  void release();

 private:
  void make_room();

  // A run of bytes: in copied_ (shared == nullptr, at offset) or in a
  // shared body.
  struct Piece {
    const char* shared = nullptr;
    std::size_t offset = 0;
    std::size_t length = 0;
  };

  std::string copied_;
  std::vector<Piece> pieces_;
  std::vector<std::shared_ptr<const std::string>> owners_;
  std::vector<boost::asio::const_buffer> buffers_;
  std::size_t size_ = 0;
};

}  // namespace zelvora::control
