// Whole corpora through the start body code: the shared JSON parsing suite
// (no crash, no hang, every invalid document refused, every error text well
// placed) and the committed fuzz corpora, replayed so a regression that a
// fuzz run once found shows in every build.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include "start_body/start_params.hpp"
#include "start_body_properties.hpp"

namespace zelvora {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> files_in(const fs::path& directory) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

TEST(JsonTestSuite, EveryDocumentDecodesOrIsRefusedWithAPlacedError) {
  const fs::path suite = ZELVORA_JSON_TEST_SUITE_DIR;
  ASSERT_TRUE(fs::is_directory(suite)) << suite;
  const auto files = files_in(suite);
  ASSERT_GT(files.size(), 300U);
  for (const fs::path& file : files) {
    const std::string body = read_file(file);
    const std::string name = file.filename().string();
    EXPECT_EQ(testing::start_body_property_violation(body), "") << name;
    const auto result = decode_start_params(body);
    const auto* error = std::get_if<std::string>(&result);
    if (name.starts_with("n_")) {
      EXPECT_NE(error, nullptr) << name << " is not JSON but decoded";
    }
    // Valid JSON may have the wrong shape, but never a syntax error.
    if (name.starts_with("y_") && error != nullptr) {
      const bool shape_error = error->starts_with("invalid type: ") || error->starts_with("invalid length ") ||
                               error->starts_with("missing field ") || error->starts_with("duplicate field ");
      EXPECT_TRUE(shape_error) << name << ": " << *error;
    }
  }
}

TEST(FuzzCorpus, DecoderCorpusKeepsItsProperties) {
  const auto files = files_in(fs::path(ZELVORA_START_BODY_CORPUS_DIR) / "decode_start_params");
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    EXPECT_EQ(testing::start_body_property_violation(read_file(file)), "") << file.filename();
  }
}

TEST(FuzzCorpus, ContentTypeCorpusRuns) {
  const auto files = files_in(fs::path(ZELVORA_START_BODY_CORPUS_DIR) / "start_content_type");
  ASSERT_FALSE(files.empty());
  std::size_t passed = 0;
  for (const fs::path& file : files) {
    if (check_start_content_type(read_file(file))) ++passed;
  }
  // The seeds hold both kinds.
  EXPECT_GT(passed, 0U);
  EXPECT_LT(passed, files.size());
}

}  // namespace
}  // namespace zelvora
