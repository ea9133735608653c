// The texts for an untrusted service executable.
// Thread safety: stateless.

#include "service/own_executable_check.hpp"

namespace zelvora::service {
namespace {

// Starts with a semicolon because it is appended to a finished clause. Only the verdicts about who
// can change or list a location carry it.
constexpr std::string_view RULE =
    "; the service runs only from where administrators (root) and its own account alone can change it, its folder and "
    "the "
    "folders above";

}  // namespace

std::string own_executable_problem(const platform::LocationCheck& own) {
  using Verdict = platform::LocationCheck::Verdict;
  using Part = platform::LocationCheck::Part;
  switch (own.verdict) {
    // The empty text is the host's sign to go on; every other path returns a reason, and the host
    // then exits.
    case Verdict::trusted: return {};
    case Verdict::changeable_by_others: {
      // The wording follows the part that failed, and any part other than the two named here is
      // reported as a folder. The path printed is the untrusted one, which may differ from the
      // executable's own.
      const char* what = own.untrusted_part == Part::file          ? "its own executable "
                         : own.untrusted_part == Part::beside_file ? "the entry beside its executable "
                                                                   : "the folder ";
      return what + own.untrusted_path + " can be changed by " + platform::describe_changers(own.changers) +
             std::string(RULE);
    }
    case Verdict::folder_not_listable:
      return "the folder of its own executable, " + own.untrusted_path + ", cannot be listed" + std::string(RULE);
    case Verdict::changed_while_checked:
      return "its own executable " + own.file_path + " was moved or replaced while it was checked";
    // Leaves the switch for the text below, which names no path.
    case Verdict::not_a_local_file: break;
  }
  return "its own executable cannot be found in a folder (deleted or replaced since it started)";
}

}  // namespace zelvora::service
