// The service's answers to every control, the stop control's immediate end,
// and the signals that stand for controls on Linux.

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "service/control.hpp"
#include "service/linux/control_handler.hpp"

namespace zelvora::service {
namespace {

TEST(HandleControl, AnswersEveryControlButStopWithoutEndingTheProcess) {
  EXPECT_EQ(handle_control(Control::interrogate), ControlAnswer::done);
  EXPECT_EQ(handle_control(Control::parameter_change), ControlAnswer::not_implemented);
  EXPECT_EQ(handle_control(Control::other), ControlAnswer::not_implemented);
}

// Stop ends the process with status 0 at once, after flushing what the
// process had buffered for standard output. Reached through the signal
// that stands for it, as the host reaches it.
TEST(ControlHandlerDeathTest, StopFlushesStandardOutputAndExitsWithZero) {
  // Forked, not re-executed, so the child writes to the file named here.
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::filesystem::path output =
      std::filesystem::temp_directory_path() / ("zelvora-stop-" + std::to_string(::getpid()) + ".txt");
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    EXPECT_EXIT(
        {
          if (std::freopen(output.c_str(), "w", stdout) == nullptr) std::_Exit(2);
          std::setvbuf(stdout, nullptr, _IOFBF, 4096);
          std::fputs("buffered before stop", stdout);
          control_handler(signal_number);
          std::_Exit(3);  // not reached when stop ends the process
        },
        ::testing::ExitedWithCode(0), "");
    std::ifstream file(output);
    const std::string written{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    EXPECT_EQ(written, "buffered before stop");
  }
  std::filesystem::remove(output);
}

TEST(ControlSignals, MapToControls) {
  EXPECT_EQ(control_for_signal(SIGTERM), Control::stop);
  EXPECT_EQ(control_for_signal(SIGINT), Control::stop);
  EXPECT_EQ(control_for_signal(SIGHUP), Control::parameter_change);
  EXPECT_EQ(control_for_signal(SIGUSR1), std::nullopt);
  EXPECT_EQ(control_for_signal(SIGPIPE), std::nullopt);
  // A signal that stands for no stop changes nothing.
  control_handler(SIGHUP);
  control_handler(SIGUSR1);
}

}  // namespace
}  // namespace zelvora::service
