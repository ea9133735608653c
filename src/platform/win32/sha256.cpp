// SHA-256 through Windows' CNG (BCrypt) hash interface.

#include <windows.h>
// bcrypt.h needs the types windows.h defines.
#include <bcrypt.h>

#include <limits>

#include "platform/file.hpp"
#include "platform/process.hpp"

namespace zelvora::platform {

struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
    if (algorithm != nullptr) ::BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

namespace {
bool succeeded(NTSTATUS status) { return status >= 0; }
[[noreturn]] void fail() noexcept { end_process_on_internal_failure("SHA-256 computation failed"); }
}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // Only resource exhaustion fails here; that ends the process.
  if (!succeeded(::BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
      !succeeded(::BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0))) {
    fail();
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::byte> bytes) {
  constexpr std::size_t MAX_CHUNK = std::numeric_limits<ULONG>::max();
  while (!bytes.empty()) {
    const std::size_t chunk = bytes.size() < MAX_CHUNK ? bytes.size() : MAX_CHUNK;
    // BCryptHashData takes a non-const pointer but does not write through it.
    auto* data = reinterpret_cast<PUCHAR>(const_cast<std::byte*>(bytes.data()));
    if (!succeeded(::BCryptHashData(state_->hash, data, static_cast<ULONG>(chunk), 0))) fail();
    bytes = bytes.subspan(chunk);
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  if (!succeeded(::BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) fail();
  return digest;
}

}  // namespace zelvora::platform
