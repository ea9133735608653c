#pragma once
// A reply's body: text of its own, or text shared with other replies and
// never changed (the rendered log), which goes out without being copied.
// Thread safety: a ReplyBody is used by one thread at a time; the shared
// text is immutable, so any number of replies may hold it at once.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zelvora::control {

class ReplyBody {
 public:
  ReplyBody() = default;
  ReplyBody(std::string text) : own_(std::move(text)) {}  // implicit: a body is its text
  explicit ReplyBody(std::shared_ptr<const std::string> shared) : shared_(std::move(shared)) {}

  std::string_view view() const noexcept { return shared_ ? std::string_view(*shared_) : std::string_view(own_); }
  std::size_t size() const noexcept { return view().size(); }
  // The shared text; null when the body is text of its own.
  const std::shared_ptr<const std::string>& shared() const noexcept { return shared_; }

  friend bool operator==(const ReplyBody& a, const ReplyBody& b) noexcept { return a.view() == b.view(); }

 private:
  std::string own_;
  std::shared_ptr<const std::string> shared_;
};

}  // namespace zelvora::control
