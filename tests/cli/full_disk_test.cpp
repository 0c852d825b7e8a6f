// A file system that fills up while the program writes: encrypt, decrypt and
// decrypt --extract into a 2 MiB RAM file system with inputs larger than its
// free space. Each must fail with a clear message and keep every original
// intact; encrypt and decrypt leave nothing under a final name and no
// temporary file. Needs root (to
// mount); skipped otherwise.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "file_cmds.hpp"
#include "mount_support.hpp"

namespace vaulton::testing {
namespace {

constexpr size_t kInputSize = 1200 * 1024;  // two of these do not fit in 2 MiB

TEST(FullDisk, EveryWriteThatRunsOutOfSpaceFailsCleanly) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  TempDir t;

  // The containers are made on the ordinary disk first.
  const std::string plain = Pattern(kInputSize, 7);
  const std::string file_container = MakeContainer("big.bin", plain);
  ASSERT_FALSE(file_container.empty());
  std::filesystem::create_directories(t / "work/box");
  WriteFile(t / "work/box/one.bin", Pattern(kInputSize / 2, 8));
  WriteFile(t / "work/box/two.bin", Pattern(kInputSize / 2, 9));
  RunResult enc = RunIn(t / "work", {"encrypt", "--folder", "--kdf", "pbkdf2", "-P", kPassword, "box"});
  ASSERT_EQ(enc.status, 0) << enc.err;
  const std::string folder_container = ReadFile(t / "work/box.tar.vtn");

  TestMount disk(t / "disk", {"/usr/bin/mount", "-t", "tmpfs", "-o", "size=2m,mode=0755,nosuid,nodev", "tmpfs"});
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.error();
  const std::string d = t / "disk";

  struct Case {
    std::string what;
    std::string input;
    const std::string& bytes;
    std::vector<std::string> args;
    // Extraction writes entries in place, as they come: what fits stays,
    // and the message says how much and where.
    bool partial;
  };
  const Case cases[] = {
      {"encrypt", "big.bin", plain, {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "big.bin"}, false},
      {"decrypt", "big.vtn", file_container, {"decrypt", "-P", kPassword, "big.vtn"}, false},
      {"decrypt --extract", "box.tar.vtn", folder_container, {"decrypt", "--extract", "-P", kPassword, "box.tar.vtn"}, true},
  };
  int originals_intact = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& n : ListDir(d)) std::filesystem::remove_all(d + "/" + n);
    WriteFile(d + "/" + c.input, c.bytes);
    RunResult r = RunIn(d, c.args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Contains(Text(r.err), "no space left on device")) << r.err;
    if (c.partial) {
      EXPECT_TRUE(Contains(Text(r.err), "(partial extraction: ")) << r.err;
      EXPECT_EQ(ListDir(d), (std::vector<std::string>{"box", c.input}));
    } else {
      EXPECT_EQ(ListDir(d), std::vector<std::string>{c.input});  // no output, no temporary file
    }
    ASSERT_EQ(ReadFile(d + "/" + c.input), c.bytes);
    ++originals_intact;
  }

  // A folder sealed in place: the original folder stays when its container
  // does not fit.
  for (const auto& n : ListDir(d)) std::filesystem::remove_all(d + "/" + n);
  std::filesystem::create_directories(d + "/box");
  WriteFile(d + "/box/one.bin", Pattern(kInputSize / 2, 8));
  WriteFile(d + "/box/two.bin", Pattern(kInputSize / 2, 9));
  RunResult r = RunIn(d, {"encrypt", "--folder", "--kdf", "pbkdf2", "-P", kPassword, "box"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(Text(r.err), "no space left on device")) << r.err;
  EXPECT_EQ(ListDir(d), std::vector<std::string>{"box"});
  EXPECT_EQ(ReadFile(d + "/box/one.bin"), Pattern(kInputSize / 2, 8));
  EXPECT_EQ(ReadFile(d + "/box/two.bin"), Pattern(kInputSize / 2, 9));
  originals_intact += 2;
  EXPECT_EQ(originals_intact, 5);
}

}  // namespace
}  // namespace vaulton::testing
