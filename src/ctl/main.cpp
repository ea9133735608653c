// zelvoractl: the command that drives ZelvoraHelperService (see --help).

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "ctl/commands.hpp"
#include "ctl/local_system.hpp"

// Gathers what the process is given from outside (arguments, environment variables, the kinds of
// its standard streams), hands it to run_zelvoractl, and returns that call's result as the exit
// status.
int main(int argc, char** argv) {
  zelvora::ctl::prepare_standard_streams();
  const char* address = std::getenv(zelvora::ctl::ADDRESS_VARIABLE);
  const zelvora::ctl::StreamKinds kinds = zelvora::ctl::standard_stream_kinds();
  // NO_COLOR (any value) and a dumb terminal turn colours off.
  const char* term = std::getenv("TERM");
  const bool colours = std::getenv("NO_COLOR") == nullptr && !(term != nullptr && std::string_view(term) == "dumb");
  // The colour switch is combined with each stream's own kind, so standard error can stay coloured
  // while standard output is redirected.
  zelvora::ctl::Terminal terminal{std::cout, std::cerr, kinds.out_terminal, colours && kinds.out_colours,
                                  colours && kinds.err_colours};
  // An unset variable becomes nullopt, while one set to nothing arrives as an empty string, so the
  // two stay distinguishable.
  const int code =
      zelvora::ctl::run_zelvoractl(zelvora::ctl::utf8_arguments(argc, argv),
                                   address ? std::optional<std::string_view>(address) : std::nullopt, terminal);
  std::cout.flush();
  return code;
}
