#pragma once
// One connection's caller: who the system says owns the client's socket,
// learned once per connection, and, looked up on first need and kept, the
// account's name and whether the policy lets it start and stop. Every
// request of the connection (every HTTP/2 stream) shares it; nothing a
// request says changes it. Where identifying costs milliseconds (Windows),
// accept leaves a pending lookup, run at the first need here, on the
// blocking pools, before that request is decided.
//
// Thread safety: the peer port is immutable; caller() and standing() may be
// called from any thread and block (the identification, the user
// database), so they run on the blocking pools; concurrent callers wait
// for the first lookup.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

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
  ConnectionCaller(platform::PendingCaller caller, std::uint16_t peer_port)
      : who_(std::move(caller)), peer_port_(peer_port) {}

  // Who the system says the caller is, identified at the first call (the
  // answer never changes afterwards, and the reference stays valid).
  const platform::Caller& caller() const;
  // The client's port, which the audit names to tell connections apart.
  std::uint16_t peer_port() const noexcept { return peer_port_; }

  // The account name and the policy's answer, looked up at the first call
  // and kept for the connection's life (the policy never changes while the
  // server runs).
  const CallerStanding& standing(const AccessPolicy& policy);

 private:
  const platform::Caller& identified() const;  // with mutex_ held

  // Identifying is not a change anyone can see: a const caller() may do it.
  // Every connection holds one for its life: the pending lookup and the
  // caller share their place, and the standing, which few connections ask
  // for, is made when asked.
  mutable std::mutex mutex_;
  mutable std::variant<platform::PendingCaller, platform::Caller>
      who_;  // guarded by mutex_; the caller once identified
  const std::uint16_t peer_port_;
  std::unique_ptr<const CallerStanding> standing_;  // guarded by mutex_
};

}  // namespace zelvora::control
