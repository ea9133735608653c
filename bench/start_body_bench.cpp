// Decoding throughput of start bodies: a typical 100-byte body and a 64 KiB
// body whose unknown member nests arrays deeply. Each body is also scanned
// by a plain byte count (std::count over the same buffer), the floor for any
// one-pass reader, so the figures read as ratios within one run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <variant>

#include "start_body/start_params.hpp"

namespace {

std::string typical_body() {
  std::string body = R"({"path":"C:\\Program Files\\Zelvora\\helper-child.exe","arg":"--port=47891 --verbose"})";
  body.resize(100, ' ');  // trailing whitespace is allowed
  return body;
}

std::string deeply_nested_body() {
  constexpr std::size_t SIZE = 64 * 1024;
  const std::string head = R"({"extra":)";
  const std::string tail = R"(,"path":"p","arg":"a"})";
  const std::size_t depth = (SIZE - head.size() - tail.size()) / 2;
  return head + std::string(depth, '[') + std::string(depth, ']') + tail;
}

void decode(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto result = zelvora::decode_start_params(body);
    if (!std::holds_alternative<zelvora::StartParams>(result)) state.SkipWithError("body refused");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

void scan(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(body.data());
    auto quotes = std::count(body.begin(), body.end(), '"');
    benchmark::DoNotOptimize(quotes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

void BM_DecodeTypical100B(benchmark::State& state) { decode(state, typical_body()); }
void BM_ScanTypical100B(benchmark::State& state) { scan(state, typical_body()); }
void BM_DecodeNested64KiB(benchmark::State& state) { decode(state, deeply_nested_body()); }
void BM_ScanNested64KiB(benchmark::State& state) { scan(state, deeply_nested_body()); }

BENCHMARK(BM_DecodeTypical100B);
BENCHMARK(BM_ScanTypical100B);
BENCHMARK(BM_DecodeNested64KiB);
BENCHMARK(BM_ScanNested64KiB);

}  // namespace

BENCHMARK_MAIN();
