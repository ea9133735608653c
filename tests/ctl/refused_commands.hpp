#pragma once
// The check both systems' tests make of a port held by another program:
// every command that would call the service is refused with exit code 3 and
// `refusal` on standard error, and nothing is judged on that program's word.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ctl/commands.hpp"

namespace zelvora::ctl {

inline void expect_every_command_refused(const std::string& address, const std::string& refusal,
                                         const std::string& file_to_check) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"ping"}, {"stop"}, {"whoami"}, {"check", file_to_check}}) {
    SCOPED_TRACE(arguments.front());
    std::ostringstream out;
    std::ostringstream err;
    Terminal terminal{out, err};
    std::vector<std::string> full{"--address", address};
    full.insert(full.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(run_zelvoractl(full, std::nullopt, terminal), EXIT_UNREACHABLE);
    EXPECT_NE(err.str().find(refusal), std::string::npos) << err.str();
    EXPECT_EQ(out.str(), "") << "nothing judged on the impostor's word";
  }
}

}  // namespace zelvora::ctl
