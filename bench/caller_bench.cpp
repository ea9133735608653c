// The cost of learning a connection's caller (once per accepted connection),
// against the accept itself, on a live loopback connection: as the server
// does it (an event loop's CallerLookup: a kept netlink socket, the address
// pair from the accept and the listener), and from scratch (the pair read
// from the socket, a netlink socket opened for the query).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <benchmark/benchmark.h>

#include "platform/caller.hpp"

namespace {

struct LoopbackPair {
  LoopbackPair() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A failed step leaves `server` at -1, and the benchmark reports the lookup's error.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(listener, 4) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        ::connect(client, reinterpret_cast<sockaddr*>(&address), length) == 0) {
      listener_end.port = ntohs(address.sin_port);
      listener_end.address = {127, 0, 0, 1};
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      server = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &from_length, SOCK_CLOEXEC);
      peer_end.port = ntohs(from.sin_port);
      std::memcpy(peer_end.address.data(), &from.sin_addr, 4);
    }
  }
  ~LoopbackPair() {
    ::close(server);
    ::close(client);
    ::close(listener);
  }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;
  int listener = -1;
  int client = -1;
  int server = -1;
  zelvora::platform::TcpEndpoint listener_end;
  zelvora::platform::TcpEndpoint peer_end;  // as accept gave it
};

void caller_lookup(benchmark::State& state) {
  LoopbackPair pair;
  zelvora::platform::CallerLookup lookup;
  for (auto _ : state) {
    const auto caller = lookup.begin(pair.server, pair.listener_end, pair.peer_end).identify();
    if (!caller.known) state.SkipWithError(caller.unknown_reason.c_str());
    benchmark::DoNotOptimize(caller);
  }
}
BENCHMARK(caller_lookup);

void identify_caller(benchmark::State& state) {
  LoopbackPair pair;
  for (auto _ : state) {
    const auto caller = zelvora::platform::identify_caller(pair.server);
    if (!caller.known) state.SkipWithError(caller.unknown_reason.c_str());
    benchmark::DoNotOptimize(caller);
  }
}
BENCHMARK(identify_caller);

void connect_and_accept(benchmark::State& state) {
  for (auto _ : state) {
    LoopbackPair pair;
    benchmark::DoNotOptimize(pair.server);
  }
}
BENCHMARK(connect_and_accept);

}  // namespace

BENCHMARK_MAIN();
