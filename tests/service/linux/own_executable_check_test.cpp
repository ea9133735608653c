// The line the host writes when it will not serve from its own executable.

#include "service/own_executable_check.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelvora::service {
namespace {

using platform::Changer;
using platform::LocationCheck;

// The check results are built by hand, so no file is touched and the wording alone is tested. An
// empty text means there is no problem to report.
TEST(OwnExecutableCheck, SaysWhatOthersCanChange) {
  using V = LocationCheck::Verdict;
  using P = LocationCheck::Part;
  // This ending belongs to the verdicts about who can change or list the location. The two for an
  // executable that moved, or has no folder, end without it.
  const std::string rule =
      "; the service runs only from where administrators (root) and its own account alone can change it, its folder "
      "and the "
      "folders above";
  struct Case {
    LocationCheck check;
    std::string text;
  };
  // file_path is the same in each row. The row for changed_while_checked leaves untrusted_path
  // empty and still expects the executable's path, so that text has to take it from file_path.
  const auto check = [](V verdict, P part, std::string path, std::vector<Changer> changers) {
    LocationCheck result;
    result.verdict = verdict;
    result.file_path = "/opt/z/bin/zelvora-helper";
    result.untrusted_part = part;
    result.untrusted_path = std::move(path);
    result.changers = std::move(changers);
    return result;
  };
  // Two changers are joined by "and", each with uid or gid according to its kind: user 4000000000
  // and group 4000000001 read "uid 4000000000 and gid 4000000001".
  const Case cases[] = {
      {check(V::trusted, P::file, "", {}), ""},
      {check(V::changeable_by_others, P::folder_above, "/opt/z", {{Changer::Kind::everyone, {}}}),
       "the folder /opt/z can be changed by everyone" + rule},
      {check(V::changeable_by_others, P::file, "/opt/z/bin/zelvora-helper",
             {{Changer::Kind::user, "4000000000"}, {Changer::Kind::group, "4000000001"}}),
       "its own executable /opt/z/bin/zelvora-helper can be changed by uid 4000000000 and gid 4000000001" + rule},
      {check(V::changeable_by_others, P::beside_file, "/opt/z/bin/libx.so", {{Changer::Kind::everyone, {}}}),
       "the entry beside its executable /opt/z/bin/libx.so can be changed by everyone" + rule},
      {check(V::folder_not_listable, P::folder_above, "/opt/z/bin", {}),
       "the folder of its own executable, /opt/z/bin, cannot be listed" + rule},
      {check(V::changed_while_checked, P::file, "", {}),
       "its own executable /opt/z/bin/zelvora-helper was moved or replaced while it was checked"},
      {check(V::not_a_local_file, P::file, "", {}),
       "its own executable cannot be found in a folder (deleted or replaced since it started)"},
  };
  // Both texts are printed on a mismatch, which is enough to tell the row, and the remaining rows
  // still run.
  for (const Case& c : cases) EXPECT_EQ(own_executable_problem(c.check), c.text);
}

}  // namespace
}  // namespace zelvora::service
