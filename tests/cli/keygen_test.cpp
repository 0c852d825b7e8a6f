/*
 * Runs the keygen command in fresh temporary folders and checks its exit status, its messages and
 * what it leaves on disk. The successful runs look at the size, mode and randomness of the
 * keyfile; the refused ones compare the whole error text and then the folder listing, so a stray
 * or half-made file fails the test as well. Cases within a test share one folder, so each run sees
 * the files of the runs before it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "file_cmds.hpp"

namespace vaulton::testing {
namespace {

TEST(Keygen, WritesTheRequestedNumberOfRandomBytesOwnerOnly) {
  struct Case {
    std::vector<std::string> size_flag;
    size_t want;
  };
  // The first case passes no flag and so pins the default of 32 bytes; 16 and 1024 are the
  // smallest and largest sizes accepted.
  const Case cases[] = {{{}, 32}, {{"--size", "16"}, 16}, {{"-n", "1024"}, 1024}};
  TempDir d;
  for (const auto& c : cases) {
    // The name carries the size because the cases share a folder: two cases of equal size would
    // collide, and the second would be refused as already existing.
    const std::string name = fmt::format("k{}.bin", c.want);
    std::vector<std::string> args = {"keygen", name};
    args.insert(args.end(), c.size_flag.begin(), c.size_flag.end());
    RunResult r = RunIn(d.path(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Text(r.out), fmt::format("✓ Generated {}-byte keyfile: {}", c.want, name) +
                               "\nKeep this file secure - it is required to decrypt your files.\n");
    EXPECT_EQ(ReadFile(d / name).size(), c.want);
    EXPECT_EQ(Mode(d / name), 0600u);
  }
  // The listing is in byte order, so k1024.bin comes before k16.bin ('0' sorts before '6').
  EXPECT_EQ(ListDir(d.path()), (std::vector<std::string>{"k1024.bin", "k16.bin", "k32.bin"}));
}

TEST(Keygen, TwoKeyfilesDiffer) {
  TempDir d;
  ASSERT_EQ(RunIn(d.path(), {"keygen", "a.key"}).status, 0);
  ASSERT_EQ(RunIn(d.path(), {"keygen", "b.key"}).status, 0);
  EXPECT_NE(ReadFile(d / "a.key"), ReadFile(d / "b.key"));
}

TEST(Keygen, SizeOutOfRangeIsRefusedBeforeTheExistenceCheck) {
  TempDir d;
  WriteFile(d / "taken.key", "old");
  struct Case {
    const char* size;
    const char* want;
  };
  // 15 and 1025 lie one step outside the accepted range. -5 has to be reported as too small, not
  // turned into a huge unsigned size and reported as too large.
  const Case cases[] = {
      {"15", "Keyfile size must be at least 16 bytes"},  {"0", "Keyfile size must be at least 16 bytes"},
      {"-5", "Keyfile size must be at least 16 bytes"},  {"1025", "Keyfile size cannot exceed 1024 bytes"},
  };
  for (const auto& c : cases) {
    // The taken name must give the same size error as the free one; a "File already exists"
    // message here would mean the checks had swapped order.
    for (const char* target : {"new.key", "taken.key"}) {
      RunResult r = RunIn(d.path(), {"keygen", target, std::string("--size=") + c.size});
      EXPECT_EQ(r.status, 1) << c.size;
      EXPECT_EQ(Text(r.err), std::string("ERROR: ") + c.want + "\n") << c.size;
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{"taken.key"});
  EXPECT_EQ(ReadFile(d / "taken.key"), "old");
}

TEST(Keygen, NeverReplacesAnything) {
  TempDir d;
  WriteFile(d / "file.key", "first");
  ASSERT_EQ(mkdir((d / "folder.key").c_str(), 0700), 0);
  // A check that follows links would see nothing at dangling.key, and a write through it would
  // create missing-target.
  ASSERT_EQ(symlink("missing-target", (d / "dangling.key").c_str()), 0);
  for (const char* target : {"file.key", "folder.key", "dangling.key"}) {
    RunResult r = RunIn(d.path(), {"keygen", target});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Text(r.err), std::string("ERROR: File already exists: ") + target + "\n");
  }
  EXPECT_EQ(ReadFile(d / "file.key"), "first");
  EXPECT_FALSE(Exists(d / "missing-target"));
  EXPECT_EQ(ListDir(d.path()), (std::vector<std::string>{"dangling.key", "file.key", "folder.key"}));
}

// A folder on the keyfile's path that is missing is named as such, not by
// the temporary file that could not be made in it; what is there is left.
TEST(Keygen, MissingFolderIsNamed) {
  TempDir d;
  WriteFile(d / "plain", "x");
  // With a/b/backup.key both a and b are missing, and the message names the direct parent a/b,
  // spelled as the path was given.
  const struct {
    std::string target, want;
  } cases[] = {
      {".keys/backup.key",
       "ERROR: Failed to write keyfile: folder .keys does not exist (create it first, for example with mkdir -m 700 "
       "-p)\n"},
      {d / "a/b/backup.key",
       "ERROR: Failed to write keyfile: folder " + d / "a/b" +
           " does not exist (create it first, for example with mkdir -m 700 -p)\n"},
      {"plain/backup.key", "ERROR: Failed to write keyfile: plain is not a folder\n"},
  };
  for (const auto& c : cases) {
    RunResult r = RunIn(d.path(), {"keygen", c.target});
    EXPECT_EQ(r.status, 1) << c.target;
    EXPECT_EQ(Text(r.err), c.want);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{"plain"});
  // Made as the message says, the folder takes the keyfile.
  ASSERT_EQ(mkdir((d / ".keys").c_str(), 0700), 0);
  RunResult r = RunIn(d.path(), {"keygen", ".keys/backup.key"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(d / ".keys/backup.key").size(), 32u);
}

}  // namespace
}  // namespace vaulton::testing
