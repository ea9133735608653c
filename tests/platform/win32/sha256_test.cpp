// SHA-256 through BCrypt against the FIPS 180-4 test vectors, fed whole and
// in uneven pieces.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/file.hpp"

namespace zelvora::platform {
namespace {

// Hashes known texts with Sha256 twice, first in one update and then cut into uneven pieces, and
// compares both digests, written as lower-case hex, with the expected text.
std::string hex(const std::array<std::uint8_t, 32>& digest) {
  std::string out;
  // Two hex digits and the terminating zero that snprintf adds; %02x keeps a leading zero, so 10
  // becomes "0a".
  char byte[3];
  for (std::uint8_t b : digest) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    out += byte;
  }
  return out;
}

// The span borrows the text's storage, so the string must outlive it and stay unchanged.
std::span<const std::byte> bytes_of(const std::string& text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

struct Vector {
  std::string input;
  std::string digest;
};

TEST(Sha256, MatchesTheStandardVectors) {
  const std::vector<Vector> vectors = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Vector& v : vectors) {
    Sha256 whole;
    whole.update(bytes_of(v.input));
    EXPECT_EQ(hex(whole.finish()), v.digest) << v.input.size() << " bytes";

    // Pieces of 1, 63, 64, 65 and 4096 bytes cross every block boundary.
    Sha256 pieces;
    std::span<const std::byte> rest = bytes_of(v.input);
    const std::size_t sizes[] = {1, 63, 64, 65, 4096};
    // For "abc" the pieces are 1 and min(63, 2) = 2 bytes; the empty input skips the loop, so
    // finish runs without an update.
    for (std::size_t i = 0; !rest.empty(); ++i) {
      const std::size_t n = std::min(sizes[i % 5], rest.size());
      pieces.update(rest.first(n));
      rest = rest.subspan(n);
    }
    EXPECT_EQ(hex(pieces.finish()), v.digest) << v.input.size() << " bytes in pieces";
  }
}

}  // namespace
}  // namespace zelvora::platform
