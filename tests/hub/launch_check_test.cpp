// The launch check: digests, the refusal text, and every kind of path that
// must be refused without being read.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <variant>

#include "hub/launch_check.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zelvora {
namespace {

using test::TempDir;

// Feeds paths and expected digests to check_launch and compares the result with the exact refusal
// sentence. That sentence carries the digest that was computed, so refusing against a digest no
// test file has doubles as a way to read the hash of a file. An empty digest in the sentence means
// that none was given for the path, which is how the tests tell a rejected path from a mere
// mismatch. Accepted files are checked through the full path and open handle that come back.
const std::string ACCEPTED = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string refusal_for(std::string_view computed) {
  return "The SHA256 hash of the program requesting execution is: " + std::string(computed) +
         ". The helper program only allows execution of applications with the SHA256 hash: " + ACCEPTED + ".";
}

// Returns the refusal text, or "(accepted)", which can never equal a refusal sentence; an
// unexpected acceptance thus shows up as a plain text mismatch.
std::string refusal_of(std::string_view path, std::string_view accepted = ACCEPTED) {
  auto result = check_launch(path, accepted);
  if (std::holds_alternative<platform::CheckedFile>(result)) return "(accepted)";
  return std::get<std::string>(result);
}

// Repeats the alphabet, so byte 26 is 'a' again. Since 26 does not divide the block sizes, a block
// read twice or out of order changes the digest.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

TEST(LaunchCheck, DigestsMatchKnownVectors) {
  struct Case {
    std::size_t size;
    const char* digest;
  };
  // Digests of 'a'..'z' repeated, from an independent SHA-256 tool; the sizes
  // straddle SHA-256's 55/56/64-byte padding edges, the 128 KiB reads and
  // (3 MiB + 1) the reader's 1 MiB read-ahead windows.
  const Case cases[] = {
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {55, "595615dbe4f0f407ae397d08b4c2cb870cb9b0e11937416f950c5160acf9c005"},
      {56, "784f623b787495078e93ff28a25b581df0584055a7e71d8cd90c454716b92f51"},
      {64, "2fcd5a0d60e4c941381fcc4e00a4bf8be422c3ddfafb93c809e8d1e2bfffae8e"},
      {4095, "7413609b553226a9a8a3203a82062111dc1f98c24163e303774f27e4f615bfb2"},
      {4096, "bc45051ac426475f459ec0b0c88a6646d037b8dfb1b9fa3ca3ef9203ce33e283"},
      {4097, "a9145eb3812ca8f11a014029fee1854fabb76d2ffea680d0875f78fa786f58b8"},
      {131071, "8bec0fddef1615699d60412c958e0148a07b1f54a7525128e283892bb0320a7c"},
      {131072, "09c28c53efb64e0bd96a1ba965d75907b8d3f25e773dfc3c90fee80635b35ecb"},
      {131073, "508b6dfd4df07d2b61fbf5b8995561b7da99a38ac9176348a6c041fe99bb54a6"},
      {3145729, "68e0b562caae0777ef7cc16880184d9a9f56e0a199d8b1300a1beb0146dc77ce"},
  };
  TempDir dir;
  // The size is part of the file name, so each case has its own file and a failure names the
  // length.
  for (const Case& c : cases) {
    const std::string path = dir.file("data-" + std::to_string(c.size));
    test::write_file(path, pattern(c.size));
    EXPECT_EQ(refusal_of(path), refusal_for(c.digest)) << c.size << " bytes";
  }
  test::write_file(dir.file("abc"), "abc");
  EXPECT_EQ(refusal_of(dir.file("abc")),
            refusal_for("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(LaunchCheck, AcceptsOnlyTheExactLowerCaseDigestWhateverTheName) {
  TempDir dir;
  const std::string path = dir.file("no-extension-at-all");
  test::write_file(path, "abc");
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

  auto accepted = check_launch(path, digest);
  ASSERT_TRUE(std::holds_alternative<platform::CheckedFile>(accepted));
  EXPECT_EQ(std::get<platform::CheckedFile>(accepted).full_path, path);
  EXPECT_TRUE(std::get<platform::CheckedFile>(accepted).file.valid());

  // The same digest in capitals: the comparison is of text, not of hash values, so it must be
  // refused. The sentence shows the computed digest in lower case and the accepted one as it was
  // given.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string refused = refusal_of(path, upper);
  EXPECT_EQ(refused, "The SHA256 hash of the program requesting execution is: " + digest +
                         ". The helper program only allows execution of applications with the SHA256 hash: " + upper +
                         ".");
  // One character short, then one too long: a comparison of only a common prefix would let one of
  // these through.
  EXPECT_NE(refusal_of(path, digest.substr(0, 63)), "(accepted)");
  EXPECT_NE(refusal_of(path, digest + " "), "(accepted)");
}

TEST(LaunchCheck, RefusesWhatIsNotARegularFileWithoutReadingIt) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  // Nothing ever writes to this pipe, so an ordinary blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const std::string socket_path = dir.file("socket");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the structure was zeroed, so the path stays
  // terminated.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  // /dev/zero and /dev/urandom never end, so hashing them would not return. The two paths with a
  // NUL are built with explicit lengths, 13 for the second (9 + 1 + 3), because a C string would
  // stop at the NUL and name a different file.
  const std::string paths[] = {
      dir.file("does-not-exist"),
      "",
      dir.path().string(),
      dir.path().string() + "/",
      fifo,
      socket_path,
      "/dev/zero",
      "/dev/null",
      "/dev/urandom",
      dir.file("nul") + std::string(1, '\0') + "tail",
      std::string("relative-\0nul", 13),
      // Regular files by their mode, but made up by the kernel as they are read.
      "/proc/self/status",
      "/proc/version",
      "/sys/kernel/notes",
  };
  // The empty digest is the point: each path is turned down without a hash being reported for it.
  for (const std::string& path : paths) EXPECT_EQ(refusal_of(path), refusal_for("")) << testing::PrintToString(path);
  ::close(listener);
}

TEST(LaunchCheck, RefusesAFileThatIsOpenForWriting) {
  TempDir dir;
  const std::string path = dir.file("being-written");
  test::write_file(path, "abc");
  // Holding the descriptor is enough; nothing is written. The same bytes get a digest again as
  // soon as it is closed.
  const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(refusal_of(path), refusal_for(""));
  ::close(writer);
  EXPECT_EQ(refusal_of(path), refusal_for("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"))
      << "once the writer is gone the file is read again";
}

TEST(LaunchCheck, MakesARelativePathFullAgainstTheCurrentDirectory) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
  test::write_file(dir.file("sub/program"), "abc");
  // The current directory belongs to the whole process, so it is saved here and put back right
  // after the call, before the result is checked. A failing check then cannot leave later tests in
  // a directory that is about to go.
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);

  // The path is both relative and roundabout, so the expected result needs it joined to the
  // current directory and its ".." resolved.
  auto result = check_launch("sub/../sub/program", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_EQ(::chdir(previous), 0);
  ASSERT_TRUE(std::holds_alternative<platform::CheckedFile>(result));
  // The program's argv[0] is the real path, not the caller's text.
  EXPECT_EQ(std::get<platform::CheckedFile>(result).full_path,
            std::filesystem::canonical(dir.path()).string() + "/sub/program");
}

TEST(LaunchCheck, ShowsTheDigestOnlyOfAFileEveryoneMayRead) {
  // Whoever asks learns nothing of a file they could not read themselves.
  TempDir dir;
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  ASSERT_EQ(::mkdir(dir.file("closed").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.file("open").c_str(), 0755), 0);
  struct Case {
    std::string path;
    mode_t mode;
    std::string computed;
  };
  // Three ways to stand towards other users: readable; closed by the file's own mode; and readable
  // by mode but inside a directory that only its owner may enter. Only the first may show its
  // digest, although the test itself can read them all.
  const Case cases[] = {
      {dir.file("open/readable"), 0644, abc},
      {dir.file("open/private"), 0600, ""},
      {dir.file("closed/readable"), 0644, ""},
  };
  for (const Case& c : cases) {
    test::write_file(c.path, "abc");
    // Set explicitly because the mode of a newly created file depends on the umask.
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
  }
  for (const Case& c : cases) EXPECT_EQ(refusal_of(c.path), refusal_for(c.computed)) << c.path;
}

}  // namespace
}  // namespace zelvora
