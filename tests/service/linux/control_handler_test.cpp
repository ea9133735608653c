// control_handler's answers for every control code, the stop control's
// immediate end, and the signals that stand for control codes.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "service/linux/service_control.hpp"

namespace zelvora {
namespace {

struct ControlCase {
  std::uint32_t control;
  std::uint32_t answer;
};

// Every code but stop, answered without side effects.
constexpr ControlCase CONTROL_CASES[] = {
    {SERVICE_CONTROL_INTERROGATE, NO_ERROR},
    {SERVICE_CONTROL_PAUSE, ERROR_CALL_NOT_IMPLEMENTED},
    {SERVICE_CONTROL_CONTINUE, ERROR_CALL_NOT_IMPLEMENTED},
    {SERVICE_CONTROL_SHUTDOWN, ERROR_CALL_NOT_IMPLEMENTED},
    {SERVICE_CONTROL_PARAMCHANGE, ERROR_CALL_NOT_IMPLEMENTED},
    {SERVICE_CONTROL_NETBINDADD, ERROR_CALL_NOT_IMPLEMENTED},
    {SERVICE_CONTROL_NETBINDREMOVE, ERROR_CALL_NOT_IMPLEMENTED},
    {SERVICE_CONTROL_NETBINDENABLE, ERROR_CALL_NOT_IMPLEMENTED},
    {SERVICE_CONTROL_NETBINDDISABLE, ERROR_CALL_NOT_IMPLEMENTED},
    {SERVICE_CONTROL_DEVICEEVENT, ERROR_CALL_NOT_IMPLEMENTED},
    {SERVICE_CONTROL_HARDWAREPROFILECHANGE, ERROR_CALL_NOT_IMPLEMENTED},
    {SERVICE_CONTROL_POWEREVENT, ERROR_CALL_NOT_IMPLEMENTED},
    {SERVICE_CONTROL_SESSIONCHANGE, ERROR_CALL_NOT_IMPLEMENTED},
    {SERVICE_CONTROL_PRESHUTDOWN, ERROR_CALL_NOT_IMPLEMENTED},
    {SERVICE_CONTROL_TIMECHANGE, ERROR_CALL_NOT_IMPLEMENTED},
    {SERVICE_CONTROL_TRIGGEREVENT, ERROR_CALL_NOT_IMPLEMENTED},
    // User-defined codes, and codes nothing defines.
    {128, ERROR_CALL_NOT_IMPLEMENTED},
    {200, ERROR_CALL_NOT_IMPLEMENTED},
    {255, ERROR_CALL_NOT_IMPLEMENTED},
    {0, ERROR_CALL_NOT_IMPLEMENTED},
    {17, ERROR_CALL_NOT_IMPLEMENTED},
    {31, ERROR_CALL_NOT_IMPLEMENTED},
    {33, ERROR_CALL_NOT_IMPLEMENTED},
    {127, ERROR_CALL_NOT_IMPLEMENTED},
    {256, ERROR_CALL_NOT_IMPLEMENTED},
    {0xFFFFFFFF, ERROR_CALL_NOT_IMPLEMENTED},
};

TEST(ControlHandler, AnswersEveryCodeButStopWithoutEndingTheProcess) {
  int dummy = 0;
  for (const ControlCase& c : CONTROL_CASES) {
    SCOPED_TRACE("control " + std::to_string(c.control));
    EXPECT_EQ(control_handler(c.control, 0, nullptr, nullptr), c.answer);
    // Event type, event data and context never change the answer.
    EXPECT_EQ(control_handler(c.control, 0xFFFFFFFF, &dummy, &dummy), c.answer);
  }
}

// Stop ends the process with status 0 at once, after flushing what the
// process had buffered for standard output.
TEST(ControlHandlerDeathTest, StopFlushesStandardOutputAndExitsWithZero) {
  // Forked, not re-executed, so the child writes to the file named here.
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::filesystem::path output =
      std::filesystem::temp_directory_path() / ("zelvora-stop-" + std::to_string(::getpid()) + ".txt");
  EXPECT_EXIT(
      {
        if (std::freopen(output.c_str(), "w", stdout) == nullptr) std::_Exit(2);
        std::setvbuf(stdout, nullptr, _IOFBF, 4096);
        std::fputs("buffered before stop", stdout);
        control_handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
        std::_Exit(3);  // not reached when stop ends the process
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream file(output);
  const std::string written{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  EXPECT_EQ(written, "buffered before stop");
  std::filesystem::remove(output);
}

TEST(ControlSignals, MapToControlCodes) {
  EXPECT_EQ(control_code_for_signal(SIGTERM), SERVICE_CONTROL_STOP);
  EXPECT_EQ(control_code_for_signal(SIGINT), SERVICE_CONTROL_STOP);
  EXPECT_EQ(control_code_for_signal(SIGHUP), SERVICE_CONTROL_PARAMCHANGE);
  EXPECT_EQ(control_code_for_signal(SIGUSR1), std::nullopt);
  EXPECT_EQ(control_code_for_signal(SIGPIPE), std::nullopt);
}

}  // namespace
}  // namespace zelvora
