// Test entry. Besides running the tests, the program can play one part in a
// process of its own:
//   hub_tests --launch-and-exit PROGRAM ARG
//       a service that starts one child and exits without stopping it.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "hub/hub.hpp"
#include "support/files.hpp"

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--launch-and-exit") {
    zelvora::Hub hub(zelvora::test::sha256_of_file(argv[2]));
    const std::string result = hub.start(argv[2], argv[3]);
    if (!result.empty()) std::fprintf(stderr, "%s\n", result.c_str());
    return result.empty() ? 0 : 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
