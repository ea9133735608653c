// What an HTTP/2 connection writes: copies and shared pieces in order, and
// what is left of them after a write that took only part.

#include "control/outgoing_bytes.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>

namespace zelvora::control {
namespace {

std::string joined(std::span<const boost::asio::const_buffer> buffers) {
  std::string text;
  for (const auto& buffer : buffers) text.append(static_cast<const char*>(buffer.data()), buffer.size());
  return text;
}

// "head1" copied, "BODY" shared, "head2" and "head3" copied (one buffer),
// then "BODY" again: four buffers.
OutgoingBytes two_replies(const std::shared_ptr<const std::string>& body) {
  OutgoingBytes out;
  out.append_copy("head1");
  out.append_shared(body, *body);
  out.append_copy("head2");
  out.append_copy("head3");
  out.append_shared(body, *body);
  return out;
}

TEST(OutgoingBytes, GathersCopiesAndSharedPiecesInOrder) {
  const auto body = std::make_shared<const std::string>("BODY");
  OutgoingBytes out = two_replies(body);
  EXPECT_EQ(out.size(), 23U);
  const auto buffers = out.buffers();
  ASSERT_EQ(buffers.size(), 4U);
  EXPECT_EQ(buffers[1].data(), body->data());  // referred to, not copied
  EXPECT_EQ(joined(buffers), "head1BODYhead2head3BODY");
}

TEST(OutgoingBytes, WhatAWriteLeavesIsTheRestInOrder) {
  const auto body = std::make_shared<const std::string>("BODY");
  struct Case {
    std::size_t written;
    std::size_t buffers_left;
    const char* rest;
  };
  const Case cases[] = {
      {0, 4, "head1BODYhead2head3BODY"},
      {3, 4, "d1BODYhead2head3BODY"},
      {5, 3, "BODYhead2head3BODY"},
      {7, 3, "DYhead2head3BODY"},
      {19, 1, "BODY"},
      {22, 1, "Y"},
      {23, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    OutgoingBytes out = two_replies(body);
    out.buffers();
    const auto rest = out.after(c.written);
    EXPECT_EQ(rest.size(), c.buffers_left);
    EXPECT_EQ(joined(rest), c.rest);
  }
  // Writes in several parts add up.
  OutgoingBytes out = two_replies(body);
  out.buffers();
  out.after(3);
  out.after(4);
  EXPECT_EQ(joined(out.after(7)), "head3BODY");
}

}  // namespace
}  // namespace zelvora::control
