// zelvoractl: the command that drives ZelvoraHelperService (see --help).

#include <cstdlib>
#include <iostream>

#include "ctl/commands.hpp"
#include "ctl/local_system.hpp"

int main(int argc, char** argv) {
  zelvora::ctl::prepare_standard_streams();
  const char* address = std::getenv(zelvora::ctl::ADDRESS_VARIABLE);
  zelvora::ctl::Terminal terminal{std::cout, std::cerr};
  const int code =
      zelvora::ctl::run_zelvoractl(zelvora::ctl::utf8_arguments(argc, argv),
                                   address ? std::optional<std::string_view>(address) : std::nullopt, terminal);
  std::cout.flush();
  return code;
}
