// decrypt --extract of archives with links and foreign owners, through the
// command: links never written through, owners restored only for root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "file_cmds.hpp"
#include "support/tar.hpp"

namespace vaulton::testing {
namespace {

using testing::MakeTar;

std::pair<long, long> OwnerOf(const std::string& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return {st.st_uid, st.st_gid};
}

// A link followed by an entry through it: the extraction fails, writes
// nothing outside, and keeps its container.
TEST(ExtractLinks, HostileArchiveWritesNothingOutside) {
  TempDir d;
  const std::string outside = d / "outside";
  mkdir(outside.c_str(), 0755);
  WriteFile(d / "t.vtn", MakeContainer("t.tar", MakeTar({{"t", 'd', ""}, {"t/ln", 'l', outside}, {"t/ln/evil", 'f', "x"}})));
  RunResult r = RunIn(d.path(), {"decrypt", "-x", "--password", kPassword, "t.vtn"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(Text(r.err), "t/ln: not a directory")) << r.err;
  EXPECT_TRUE(ListDir(outside).empty());
  EXPECT_TRUE(Exists(d / "t.vtn"));
}

// Run by root, owners come back (by name where it exists here, else by
// number) and the folder gets its ordinary mode once named; run by anyone
// else, the user owns everything extracted.
TEST(ExtractLinks, OwnersRestoredOnlyForRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (tests and CI run as root)";
  const std::string tar = MakeTar({{"t", 'd', "", 0755, 1600000000, 1234, 1234},
                                   {"t/f", 'f', "data", 0644, 1600000000, 1234, 4321, "no-such-user-vt", "no-such-group-vt"},
                                   // The same unknown names with other numbers: each entry keeps its own.
                                   {"t/g", 'f', "data", 0644, 1600000000, 2345, 5432, "no-such-user-vt", "no-such-group-vt"},
                                   {"t/n", 'f', "data", 0644, 1600000000, 1234, 1234, "nobody", "nogroup"},
                                   {"t/ln", 'l', "f", 0777, 1600000000, 1234, 4321}});
  const std::string container = MakeContainer("t.tar", tar);

  TempDir d;
  ::umask(022);
  WriteFile(d / "t.vtn", container);
  RunResult r = RunIn(d.path(), {"decrypt", "-x", "--password", kPassword, "t.vtn"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(OwnerOf(d / "t/t"), (std::pair<long, long>(1234, 1234)));
  EXPECT_EQ(OwnerOf(d / "t/t/f"), (std::pair<long, long>(1234, 4321)));
  EXPECT_EQ(OwnerOf(d / "t/t/g"), (std::pair<long, long>(2345, 5432)));
  EXPECT_EQ(OwnerOf(d / "t/t/n"), (std::pair<long, long>(65534, 65534)));
  EXPECT_EQ(OwnerOf(d / "t/t/ln"), (std::pair<long, long>(1234, 4321)));
  EXPECT_EQ(std::filesystem::read_symlink(d / "t/t/ln"), "f");
  EXPECT_EQ(Mode(d / "t"), 0755u);

  TempDir u;
  ASSERT_EQ(chown(u.path().c_str(), 65534, 65534), 0);
  WriteFile(u / "t.vtn", container);
  ASSERT_EQ(chown((u / "t.vtn").c_str(), 65534, 65534), 0);
  RunOptions o;
  o.cwd = u.path();
  RunResult n = RunProgram({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", VAULTON_BIN,
                            "decrypt", "-x", "--password", kPassword, "t.vtn"},
                           o);
  ASSERT_EQ(n.status, 0) << n.err;
  for (auto p : {"/t/t", "/t/t/f", "/t/t/g", "/t/t/n", "/t/t/ln"})
    EXPECT_EQ(OwnerOf(u.path() + p), (std::pair<long, long>(65534, 65534))) << p;
  EXPECT_EQ(Mode(u / "t"), 0755u);
}

}  // namespace
}  // namespace vaulton::testing
