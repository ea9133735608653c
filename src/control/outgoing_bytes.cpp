// The gathered bytes of one write: copies are appended to one string, so
// consecutive frames make one buffer; a shared piece makes a buffer of its
// own.
// Thread safety: see outgoing_bytes.hpp.

#include "control/outgoing_bytes.hpp"

namespace zelvora::control {

namespace {

// Room made for a write at its first append: a turn's replies to a few
// requests, without growing step by step. An idle connection holds none.
constexpr std::size_t TYPICAL_COPIED_BYTES = 1'024;
constexpr std::size_t TYPICAL_PIECES = 32;

}  // namespace

void OutgoingBytes::make_room() {
  copied_.reserve(TYPICAL_COPIED_BYTES);
  pieces_.reserve(TYPICAL_PIECES);
  buffers_.reserve(TYPICAL_PIECES);
}

void OutgoingBytes::append_copy(std::string_view bytes) {
  if (bytes.empty()) return;
  if (pieces_.capacity() == 0) make_room();
  if (pieces_.empty() || pieces_.back().shared != nullptr) pieces_.push_back(Piece{nullptr, copied_.size(), 0});
  copied_.append(bytes);
  pieces_.back().length += bytes.size();
  size_ += bytes.size();
}

void OutgoingBytes::append_shared(const std::shared_ptr<const std::string>& owner, std::string_view piece) {
  if (piece.empty()) return;
  if (pieces_.capacity() == 0) make_room();
  if (owners_.empty() || owners_.back() != owner) owners_.push_back(owner);
  pieces_.push_back(Piece{piece.data(), 0, piece.size()});
  size_ += piece.size();
}

std::span<const boost::asio::const_buffer> OutgoingBytes::buffers() {
  buffers_.clear();
  for (const Piece& piece : pieces_) {
    const char* start = piece.shared != nullptr ? piece.shared : copied_.data() + piece.offset;
    buffers_.emplace_back(start, piece.length);
  }
  return buffers_;
}

std::span<const boost::asio::const_buffer> OutgoingBytes::after(std::size_t written) {
  auto unwritten = buffers_.begin();
  while (unwritten != buffers_.end() && written >= unwritten->size()) {
    written -= unwritten->size();
    ++unwritten;
  }
  // Mostly all is written at once; a write in part is rare.
  buffers_.erase(buffers_.begin(), unwritten);
  if (!buffers_.empty()) buffers_.front() += written;  // a buffer written in part
  return buffers_;
}

void OutgoingBytes::clear() {
  copied_.clear();
  pieces_.clear();
  owners_.clear();
  buffers_.clear();
  size_ = 0;
}

void OutgoingBytes::release() {
  std::string().swap(copied_);
  std::vector<Piece>().swap(pieces_);
  std::vector<std::shared_ptr<const std::string>>().swap(owners_);
  std::vector<boost::asio::const_buffer>().swap(buffers_);
  size_ = 0;
}

}  // namespace zelvora::control
