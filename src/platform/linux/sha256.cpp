// SHA-256 through OpenSSL's EVP digest interface.

#include <openssl/evp.h>

#include "platform/file.hpp"
#include "platform/process.hpp"

namespace zelvora::platform {
namespace {

[[noreturn]] void fail() noexcept { end_process_on_internal_failure("SHA-256 computation failed"); }

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  // Freeing a null context does nothing, so a State without one can go too.
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  // Only memory exhaustion fails here; that ends the process.
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) fail();
}

// Defined here because unique_ptr can only delete a complete State.
Sha256::~Sha256() = default;

// Calls add up: "ab" then "c" gives the digest of "abc".
void Sha256::update(std::span<const std::byte> bytes) {
  if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) fail();
}

// Call once, last: the context is not initialised again, so no update may follow.
Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size()) fail();
  return digest;
}

}  // namespace zelvora::platform
