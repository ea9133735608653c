// Process hub benchmarks, each beside a peer measured in the same run:
//   launch check of a 1 GiB file in the page cache   vs  openssl dgst -sha256
//   Hub start -> stop of the helper child            vs  posix_spawn + kill + wait
//   capture of 100-byte lines from a child's stderr  vs  the same child piped into cat
// Run: build/bench/bench/hub_bench (see bench/README.md).
// Thread safety: single-threaded, apart from the hub's own reader threads.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "hub/hub.hpp"
#include "hub/launch_check.hpp"
#include "hub/stderr_reader.hpp"

extern char** environ;

namespace zelvora {
namespace {

constexpr std::int64_t GIB = std::int64_t{1} << 30;
constexpr std::int64_t CAPTURED_LINES = 2'000'000;
const std::string HELPER = ZELVORA_HELPER_CHILD;
// 99 bytes and a line feed.
const std::string LINE_ACTIONS =
    "actions:--repeat " + std::to_string(CAPTURED_LINES) + " --stderr " + std::string(99, 'x') + "\\n";

// A 1 GiB file of varied bytes, made on first use (and so in the page
// cache) and removed when the program ends. It lies in a folder of its own:
// the launch check reads nothing straight from a folder that others may
// write to, such as /tmp.
class BigFile {
 public:
  BigFile() {
    folder_ = "/tmp/zelvora-bench-XXXXXX";
    if (::mkdtemp(folder_.data()) == nullptr || ::chmod(folder_.c_str(), 0755) != 0) std::abort();
    path_ = folder_ + "/1gib";
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761U) >> 13);
    for (std::int64_t written = 0; written < GIB; written += static_cast<std::int64_t>(block.size())) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    }
    ::close(fd);
    // A check that refuses the file unread would measure nothing.
    if (!platform::open_checked_file(path_)) {
      std::fputs("hub_bench: the launch check does not open the big file\n", stderr);
      std::abort();
    }
  }
  ~BigFile() {
    ::unlink(path_.c_str());
    ::rmdir(folder_.c_str());
  }
  BigFile(const BigFile&) = delete;
  BigFile& operator=(const BigFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string folder_;
  std::string path_;
};

const std::string& big_file() {
  static const BigFile file;
  return file.path();
}

// Runs argv[0] with `out` as standard output (or inherited when -1) and
// `err` as standard error; returns its pid.
pid_t spawn(std::vector<std::string> args, int in = -1, int out = -1, int err = -1) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void BM_LaunchCheck1GiB(benchmark::State& state) {
  const std::string& path = big_file();
  for (auto _ : state) {
    auto checked = check_launch(path, accepted_digest);
    benchmark::DoNotOptimize(checked);
  }
  state.SetBytesProcessed(state.iterations() * GIB);
}

void BM_Peer_OpensslDgst1GiB(benchmark::State& state) {
  const std::string& path = big_file();
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) wait_for(spawn({"openssl", "dgst", "-sha256", path}, -1, null));
  ::close(null);
  state.SetBytesProcessed(state.iterations() * GIB);
}

// The two halves of the launch check's cost, apart: its reads alone, and
// SHA-256 alone over data already in memory, both in the check's read size.
void BM_Part_ReadOnly1GiB(benchmark::State& state) {
  const std::string& path = big_file();
  std::vector<std::byte> buffer(platform::FILE_HASH_READ_BYTES);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (platform::read_some(fd, buffer).bytes > 0) {
    }
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * GIB);
}

void BM_Part_Sha256Only1GiB(benchmark::State& state) {
  const std::vector<std::byte> buffer(platform::FILE_HASH_READ_BYTES);
  const auto chunk = static_cast<std::int64_t>(buffer.size());
  for (auto _ : state) {
    platform::Sha256 hash;
    for (std::int64_t done = 0; done < GIB; done += chunk) hash.update(buffer);
    benchmark::DoNotOptimize(hash.finish());
  }
  state.SetBytesProcessed(state.iterations() * GIB);
}

void BM_HashHelperChild(benchmark::State& state) {
  for (auto _ : state) {
    auto checked = check_launch(HELPER, accepted_digest);
    benchmark::DoNotOptimize(checked);
  }
}

void BM_HubStartStop(benchmark::State& state) {
  Hub hub(file_digest(platform::open_checked_file(HELPER)->file.get()));
  for (auto _ : state) {
    if (!hub.start(HELPER, "actions:--sleep 60000").empty()) state.SkipWithError("start refused");
    hub.stop();
  }
}

void BM_Peer_PosixSpawnKillWait(benchmark::State& state) {
  for (auto _ : state) {
    const pid_t pid = spawn({HELPER, "actions:--sleep 60000"});
    ::kill(pid, SIGKILL);
    wait_for(pid);
  }
}

void BM_Capture100ByteLines(benchmark::State& state) {
  std::optional<platform::CheckedFile> program = platform::open_checked_file(HELPER);
  for (auto _ : state) {
    auto launched = platform::launch_child(*program, LINE_ACTIONS);
    platform::ChildHandles child = std::get<platform::ChildHandles>(std::move(launched));
    LogBuffer log;
    read_stderr_lines(std::move(child.stderr_read), log);
    platform::terminate_and_wait(child.process.get());
  }
  state.counters["lines_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * CAPTURED_LINES), benchmark::Counter::kIsRate);
}

void BM_Peer_CatThroughAPipe(benchmark::State& state) {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
    const pid_t writer = spawn({HELPER, LINE_ACTIONS}, -1, -1, ends[1]);
    ::close(ends[1]);
    const pid_t reader = spawn({"cat"}, ends[0], null);
    ::close(ends[0]);
    wait_for(writer);
    wait_for(reader);
  }
  ::close(null);
  state.counters["lines_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * CAPTURED_LINES), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_LaunchCheck1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_Peer_OpensslDgst1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_Part_ReadOnly1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Part_Sha256Only1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_HashHelperChild)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HubStartStop)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Peer_PosixSpawnKillWait)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Capture100ByteLines)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Peer_CatThroughAPipe)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace zelvora

BENCHMARK_MAIN();
