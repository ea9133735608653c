#pragma once
// One connection's caller: who the system says owns the client's socket,
// learned once at accept, and, looked up on first need and kept, the
// account's name and whether the policy lets it start and stop. Every
// request of the connection (every HTTP/2 stream) shares it; nothing a
// request says changes it.
//
// Thread safety: the identity and peer port are immutable; standing() may
// be called from any thread and blocks (the user database), so it runs on
// the blocking pools; concurrent callers wait for the first lookup.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "control/access_policy.hpp"
#include "platform/caller.hpp"

namespace zelvora::control {

// What the user database and the policy say of a caller.
struct CallerStanding {
  std::string account;  // empty when unknown or unnamed
  bool may_control = false;
};

class ConnectionCaller {
 public:
  ConnectionCaller(platform::Caller caller, std::uint16_t peer_port)
      : caller_(std::move(caller)), peer_port_(peer_port) {}

  const platform::Caller& caller() const noexcept { return caller_; }
  // The client's port, which the audit names to tell connections apart.
  std::uint16_t peer_port() const noexcept { return peer_port_; }

  // The account name and the policy's answer, looked up at the first call
  // and kept for the connection's life (the policy never changes while the
  // server runs).
  const CallerStanding& standing(const AccessPolicy& policy);

 private:
  const platform::Caller caller_;
  const std::uint16_t peer_port_;
  std::mutex mutex_;
  std::optional<CallerStanding> standing_;  // guarded by mutex_
};

}  // namespace zelvora::control
