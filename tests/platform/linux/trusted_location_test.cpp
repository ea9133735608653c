// The trusted-location rule on Linux, over a temporary tree of folders and
// files with chosen modes and owners. Owners other than this process need
// root (chown); those cases are skipped otherwise.

#include "platform/trusted_location.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zelvora::platform {
namespace {

constexpr uid_t NOBODY = 65534;
constexpr gid_t STAFF = 50;

// One entry of a tree: a folder (name ends in "/"), a file or a symbolic
// link ("name -> target", the target relative to the root of the tree),
// owned by this process's user and group unless said otherwise.
struct Entry {
  std::string name;
  mode_t mode = 0755;
  uid_t owner = ::geteuid();
  gid_t group = ::getegid();
};

struct Case {
  std::string title;
  std::vector<Entry> tree;
  std::string open;  // what is opened, relative to the tree's root
  LocationCheck::Verdict verdict;
  std::string untrusted;  // relative to the tree's root
  std::vector<Changer> changers;
  bool readable = false;
  // What the untrusted path is to the file: the file itself when it is
  // `open`, otherwise a folder above it unless said otherwise.
  std::optional<LocationCheck::Part> part = std::nullopt;
};

bool needs_root(const Case& test) {
  for (const Entry& entry : test.tree) {
    if (entry.owner != ::geteuid() || entry.group != ::getegid()) return true;
  }
  return false;
}

// The test's 0755 folder under /tmp, where entries are made by table.
class TempTree {
 public:
  // The real path, since the verdict names real paths.
  TempTree() : root_(std::filesystem::canonical(dir_.path()).string()) {}

  const std::string& root() const { return root_; }
  std::string at(const std::string& relative) const { return relative.empty() ? root_ : root_ + "/" + relative; }

  // Entries are made in order, so a folder comes before what it holds.
  void make(const std::vector<Entry>& tree) const {
    for (const Entry& entry : tree) {
      const std::size_t arrow = entry.name.find(" -> ");
      if (arrow != std::string::npos) {
        std::filesystem::create_symlink(at(entry.name.substr(arrow + 4)), at(entry.name.substr(0, arrow)));
        continue;
      }
      const bool folder = entry.name.back() == '/';
      const std::string path = at(folder ? entry.name.substr(0, entry.name.size() - 1) : entry.name);
      if (std::filesystem::is_symlink(path)) {
        // A link made above, given another owner (its mode cannot be set).
        ASSERT_EQ(::lchown(path.c_str(), entry.owner, entry.group), 0) << path;
        continue;
      }
      if (folder) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
      } else {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << path;
        ::close(fd);
      }
      ASSERT_EQ(::lchown(path.c_str(), entry.owner, entry.group), 0) << path;
      ASSERT_EQ(::chmod(path.c_str(), entry.mode), 0) << path;
    }
  }

 private:
  test::TempDir dir_;
  std::string root_;
};

LocationCheck check_path(const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  const UniqueHandle file{fd};
  return check_location(file.get());
}

}  // namespace

void PrintTo(const Changer& changer, std::ostream* out) { *out << describe_changer(changer); }

namespace {

const Changer EVERYONE{Changer::Kind::everyone, {}};
Changer user(uid_t uid) { return {Changer::Kind::user, std::to_string(uid)}; }
Changer group(gid_t gid) { return {Changer::Kind::group, std::to_string(gid)}; }

std::vector<Case> cases() {
  using V = LocationCheck::Verdict;
  return {
      {"root's program in root's folder", {{"bin/"}, {"bin/prog"}}, "bin/prog", V::trusted, "", {}, true},
      {"not readable by others", {{"bin/"}, {"bin/prog", 0750}}, "bin/prog", V::trusted, "", {}, false},
      {"folder not searchable by others", {{"bin/", 0750}, {"bin/prog"}}, "bin/prog", V::trusted, "", {}, false},
      {"group-writable program",
       {{"bin/"}, {"bin/prog", 0775}},
       "bin/prog",
       V::changeable_by_others,
       "bin/prog",
       {group(::getegid())}},
      {"other-writable program",
       {{"bin/"}, {"bin/prog", 0757}},
       "bin/prog",
       V::changeable_by_others,
       "bin/prog",
       {EVERYONE}},
      {"program owned by another user",
       {{"bin/"}, {"bin/prog", 0755, NOBODY}},
       "bin/prog",
       V::changeable_by_others,
       "bin/prog",
       {user(NOBODY)}},
      {"folder owned by another user",
       {{"bin/", 0755, NOBODY}, {"bin/prog"}},
       "bin/prog",
       V::changeable_by_others,
       "bin",
       {user(NOBODY)}},
      {"group-writable folder names its group",
       {{"bin/", 0775, ::geteuid(), STAFF}, {"bin/prog"}},
       "bin/prog",
       V::changeable_by_others,
       "bin",
       {group(STAFF)}},
      {"the topmost failing folder is named",
       {{"a/", 0777}, {"a/b/", 0755, NOBODY}, {"a/b/prog"}},
       "a/b/prog",
       V::changeable_by_others,
       "a",
       {EVERYONE}},
      {"owner and group of one folder",
       {{"bin/", 0775, NOBODY, STAFF}, {"bin/prog"}},
       "bin/prog",
       V::changeable_by_others,
       "bin",
       {user(NOBODY), group(STAFF)}},
      {"everyone includes the group",
       {{"bin/", 0777, NOBODY, STAFF}, {"bin/prog"}},
       "bin/prog",
       V::changeable_by_others,
       "bin",
       {user(NOBODY), EVERYONE}},
      // Sticky folders high above: others cannot rename or replace root's
      // entries. The folder that holds the program's folder gets no such
      // allowance: $ORIGIN/../lib would be whatever anyone made there.
      {"root's folders in a sticky folder",
       {{"tmp/", 01777}, {"tmp/app/"}, {"tmp/app/bin/"}, {"tmp/app/bin/prog"}},
       "tmp/app/bin/prog",
       V::trusted,
       "",
       {},
       true},
      {"program folder directly in a sticky folder",
       {{"tmp/", 01777}, {"tmp/app/"}, {"tmp/app/prog"}},
       "tmp/app/prog",
       V::changeable_by_others,
       "tmp",
       {EVERYONE}},
      {"sticky folder of another user above root's folders",
       {{"tmp/", 01777, NOBODY}, {"tmp/app/"}, {"tmp/app/bin/"}, {"tmp/app/bin/prog"}},
       "tmp/app/bin/prog",
       V::changeable_by_others,
       "tmp",
       {user(NOBODY)}},
      {"sticky folder of another user holding root's program folder",
       {{"tmp/", 01777, NOBODY}, {"tmp/app/"}, {"tmp/app/prog"}},
       "tmp/app/prog",
       V::changeable_by_others,
       "tmp",
       {user(NOBODY), EVERYONE}},
      {"user's folder in a sticky folder",
       {{"tmp/", 01777}, {"tmp/app/", 0755, NOBODY}, {"tmp/app/bin/"}, {"tmp/app/bin/prog"}},
       "tmp/app/bin/prog",
       V::changeable_by_others,
       "tmp/app",
       {user(NOBODY)}},
      // The program's own folder: others could add a library beside it.
      {"sticky own folder", {{"tmp/", 01777}, {"tmp/prog"}}, "tmp/prog", V::changeable_by_others, "tmp", {EVERYONE}},
      {"writable folder above, not sticky",
       {{"tmp/", 0777}, {"tmp/app/"}, {"tmp/app/prog"}},
       "tmp/app/prog",
       V::changeable_by_others,
       "tmp",
       {EVERYONE}},
      // The real location counts, not the path opened.
      {"link from a writable folder into a trusted one",
       {{"bin/"}, {"bin/prog"}, {"open/", 0777}, {"open/prog -> bin/prog"}},
       "open/prog",
       V::trusted,
       "",
       {},
       true},
      {"link from a trusted folder into a writable one",
       {{"open/", 0777}, {"open/prog"}, {"bin/"}, {"bin/prog -> open/prog"}},
       "bin/prog",
       V::changeable_by_others,
       "open",
       {EVERYONE}},
      // Everything beside the program passes its test: the loader finds a
      // library there first.
      {"trusted entries and a link beside the program",
       {{"bin/"}, {"bin/prog"}, {"bin/lib.so", 0644}, {"bin/sub/"}, {"bin/link -> bin/prog"}},
       "bin/prog",
       V::trusted,
       "",
       {},
       true},
      {"other-writable library beside the program",
       {{"bin/"}, {"bin/prog"}, {"bin/lib.so", 0646}},
       "bin/prog",
       V::changeable_by_others,
       "bin/lib.so",
       {EVERYONE},
       false,
       LocationCheck::Part::beside_file},
      {"another user's file beside the program",
       {{"bin/"}, {"bin/a-lib.so", 0644, NOBODY}, {"bin/prog"}},
       "bin/prog",
       V::changeable_by_others,
       "bin/a-lib.so",
       {user(NOBODY)},
       false,
       LocationCheck::Part::beside_file},
      {"another user's link beside the program",
       {{"bin/"}, {"bin/prog"}, {"bin/link -> bin/prog"}, {"bin/link", 0777, NOBODY}},
       "bin/prog",
       V::changeable_by_others,
       "bin/link",
       {user(NOBODY)},
       false,
       LocationCheck::Part::beside_file},
      {"group-writable folder beside the program",
       {{"bin/"}, {"bin/prog"}, {"bin/plugins/", 0775, ::geteuid(), STAFF}},
       "bin/prog",
       V::changeable_by_others,
       "bin/plugins",
       {group(STAFF)},
       false,
       LocationCheck::Part::beside_file},
      {"the first failing entry by name",
       {{"bin/"}, {"bin/prog"}, {"bin/b", 0666}, {"bin/a", 0660}},
       "bin/prog",
       V::changeable_by_others,
       "bin/a",
       {group(::getegid())},
       false,
       LocationCheck::Part::beside_file},
  };
}

TEST(TrustedLocation, TableOfTrees) {
  {
    // The cases assume the folders above the tree pass (/tmp: sticky, root's).
    TempTree tree;
    tree.make({{"probe"}});
    const LocationCheck probe = check_path(tree.at("probe"));
    ASSERT_TRUE(probe.trusted()) << probe.untrusted_path << " fails the rule";
  }
  std::vector<std::string> left_out;
  for (const Case& test : cases()) {
    SCOPED_TRACE(test.title);
    if (needs_root(test) && ::geteuid() != 0) {
      left_out.push_back(test.title);
      continue;
    }
    TempTree tree;
    tree.make(test.tree);
    if (HasFatalFailure()) return;

    const LocationCheck check = check_path(tree.at(test.open));
    EXPECT_EQ(check.verdict, test.verdict);
    EXPECT_EQ(check.untrusted_path, test.untrusted.empty() ? "" : tree.at(test.untrusted));
    EXPECT_EQ(check.changers, test.changers);
    if (check.trusted()) {
      EXPECT_EQ(check.readable_by_everyone, test.readable);
    } else if (check.verdict == LocationCheck::Verdict::changeable_by_others) {
      const LocationCheck::Part part = test.part.value_or(
          test.untrusted == test.open ? LocationCheck::Part::file : LocationCheck::Part::folder_above);
      EXPECT_EQ(check.untrusted_part, part);
    }
  }
  if (!left_out.empty()) {
    GTEST_SKIP() << left_out.size() << " of " << cases().size()
                 << " rows need root to give files other owners; first left out: " << left_out.front();
  }
}

TEST(TrustedLocation, TheServiceAccountIsTrustedBesideRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
  TempTree tree;
  tree.make({{"bin/", 0755, 1000},
             {"bin/prog", 0755, 1000},
             {"bin/roots"},
             {"other-bin/", 0755, 1000},
             {"other-bin/other", 0755, NOBODY}});
  const UniqueHandle program{::open(tree.at("bin/prog").c_str(), O_PATH | O_CLOEXEC)};
  EXPECT_TRUE(check_location(program.get(), "1000").trusted());
  EXPECT_EQ(check_location(program.get()).changers, std::vector<Changer>{user(1000)}) << "root judges for itself";
  const UniqueHandle roots{::open(tree.at("bin/roots").c_str(), O_PATH | O_CLOEXEC)};
  EXPECT_TRUE(check_location(roots.get(), "1000").trusted());
  const UniqueHandle other{::open(tree.at("other-bin/other").c_str(), O_PATH | O_CLOEXEC)};
  EXPECT_EQ(check_location(other.get(), "1000").changers, std::vector<Changer>{user(NOBODY)});
  EXPECT_EQ(check_location(program.get(), "1000x").verdict, LocationCheck::Verdict::not_a_local_file);
}

TEST(TrustedLocation, FileWithoutAPlaceInATree) {
  TempTree tree;
  const std::string path = tree.at("gone");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0755);
  ASSERT_GE(fd, 0);
  const UniqueHandle deleted{fd};
  ::unlink(path.c_str());
  EXPECT_EQ(check_location(deleted.get()).verdict, LocationCheck::Verdict::not_a_local_file);

  const UniqueHandle memory{::memfd_create("program", MFD_CLOEXEC)};
  ASSERT_TRUE(memory.valid());
  EXPECT_FALSE(check_location(memory.get()).trusted());

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const UniqueHandle read_end{ends[0]}, write_end{ends[1]};
  EXPECT_EQ(check_location(read_end.get()).verdict, LocationCheck::Verdict::not_a_local_file);
}

TEST(TrustedLocation, ReplacedNameIsNoticed) {
  // The name the descriptor was opened by is gone (another link is left):
  // the kernel's path no longer leads to the file, so it cannot be judged.
  TempTree tree;
  tree.make({{"bin/"}, {"bin/prog"}});
  const int fd = ::open(tree.at("bin/prog").c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const UniqueHandle file{fd};
  ASSERT_EQ(::link(tree.at("bin/prog").c_str(), tree.at("bin/other").c_str()), 0);
  ASSERT_EQ(::unlink(tree.at("bin/prog").c_str()), 0);
  EXPECT_EQ(check_location(file.get()).verdict, LocationCheck::Verdict::changed_while_checked);
  // The kernel names such a descriptor "<old path> (deleted)"; a file made
  // under that very name is another file, and the change is still noticed.
  tree.make({{"bin/prog (deleted)"}});
  const LocationCheck check = check_location(file.get());
  EXPECT_EQ(check.file_path, tree.at("bin/prog (deleted)"));
  EXPECT_EQ(check.verdict, LocationCheck::Verdict::changed_while_checked);
}

TEST(TrustedLocation, OwnExecutableIsJudgedWhereItLies) {
  // This test program lies in the build tree; the verdict is the same as for
  // the file behind /proc/self/exe opened by its real path.
  const LocationCheck own = check_own_executable();
  const std::string real = std::filesystem::canonical("/proc/self/exe").string();
  EXPECT_EQ(own.file_path, real);
  const LocationCheck by_path = check_path(real);
  EXPECT_EQ(own.verdict, by_path.verdict);
  EXPECT_EQ(own.untrusted_path, by_path.untrusted_path);
}

TEST(TrustedLocation, DescribesWhoCanChange) {
  EXPECT_EQ(describe_changer(user(0)), "user root (uid 0)");
  EXPECT_EQ(describe_changer(group(0)), "group root (gid 0)");
  EXPECT_EQ(describe_changer(EVERYONE), "everyone");
  EXPECT_EQ(describe_changer(user(4000000000U)), "uid 4000000000");
}

}  // namespace
}  // namespace zelvora::platform
