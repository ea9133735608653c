// Replays the committed corpora of the connection fuzz targets through the
// harness they run under: every input is served by the real connection code
// without crash or hang and its replies keep the rules of
// connection_replies.hpp, so what a fuzz run once found stays checked in
// every build.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "connection_harness.hpp"

namespace zelvora {
namespace {

namespace fs = std::filesystem;
using testing::FuzzedProtocol;

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Corpus {
  const char* directory;
  FuzzedProtocol protocol;
};

void PrintTo(const Corpus& corpus, std::ostream* out) { *out << corpus.directory; }

class ConnectionCorpus : public ::testing::TestWithParam<Corpus> {};

TEST_P(ConnectionCorpus, EveryInputIsServedWithWellFormedReplies) {
  const fs::path directory = fs::path(ZELVORA_FUZZ_CORPUS_DIR) / GetParam().directory;
  std::size_t inputs = 0;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    ++inputs;
    EXPECT_EQ(testing::run_connection_input(GetParam().protocol, read_file(entry.path())), "")
        << entry.path().filename();
  }
  EXPECT_GT(inputs, 0U);
}

INSTANTIATE_TEST_SUITE_P(FuzzTargets, ConnectionCorpus,
                         ::testing::Values(Corpus{"http1_connection", FuzzedProtocol::http1},
                                           Corpus{"http2_connection", FuzzedProtocol::http2}),
                         [](const auto& param_info) { return std::string(param_info.param.directory); });

}  // namespace
}  // namespace zelvora
