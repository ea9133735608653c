// Test entry. Besides running the tests, the program can play a service
// that starts one child and exits without stopping it:
//   hub_tests --launch-and-exit PROGRAM ARG

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "service/hub/hub.hpp"
#include "test_support.hpp"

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
