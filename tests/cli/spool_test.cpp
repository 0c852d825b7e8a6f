// The print modes (reveal, decrypt -o -, decrypt --pipe) with a $TMPDIR too
// small for the container: a file of known size fails before any output,
// saying how much room the spool needs; a pipe says how far the spool got;
// a container that can be cloned in its own folder needs no spool at all.
// Needs root (to mount).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "file_cmds.hpp"
#include "mount_support.hpp"

namespace vaulton::testing {
namespace {

constexpr size_t kSmall = 1 << 20;  // the tmpfs given as TMPDIR
constexpr size_t kContentSize = 3 * kSmall;

class Spool : public ::testing::Test {
 protected:
  static const std::string& Plain() {
    static const std::string p = Pattern(kContentSize, 5);
    return p;
  }
  // Made on first use: every container costs a key derivation.
  static const std::string& Container() {
    static const std::string c = MakeContainer("big.bin", Plain());
    return c;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    small_ = std::make_unique<TestMount>(
        t / "small", std::vector<std::string>{"/usr/bin/mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs"});
    ASSERT_TRUE(small_->mounted()) << small_->error();
  }

  RunOptions WithSmallTmp(const std::string& clone) {
    RunOptions o;
    o.env["TMPDIR"] = t / "small";
    if (!clone.empty()) o.env["VAULTON_TEST_CLONE"] = clone;
    return o;
  }

  TempDir t;
  std::unique_ptr<TestMount> small_;
};

TEST_F(Spool, AFileLargerThanTheRoomFailsBeforeAnyOutput) {
  std::filesystem::create_directories(t / "work");
  WriteFile(t / "work/big.vtn", Container());
  const std::string want = "failed to spool ciphertext: TMPDIR (" + (t / "small") + ") needs " +
                           std::to_string(Container().size()) + " bytes free, " + std::to_string(kSmall) +
                           " available";
  const std::vector<std::vector<std::string>> commands = {
      {"reveal", "-P", kPassword, "big.vtn"},
      {"decrypt", "-o", "-", "-P", kPassword, "big.vtn"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    RunResult r = RunIn(t / "work", args, WithSmallTmp("fail"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Contains(Text(r.err), want)) << r.err;
    EXPECT_EQ(ListDir(t / "work"), std::vector<std::string>{"big.vtn"});
    EXPECT_EQ(ListDir(t / "small"), std::vector<std::string>{});
  }
}

TEST_F(Spool, APipeThatOutgrowsTheRoomSaysHowFarItGot) {
  RunOptions o = WithSmallTmp("");
  o.stdin_data = Container();
  RunResult r = RunVaulton({"decrypt", "--pipe", "-P", kPassword}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Contains(Text(r.err), "failed to spool ciphertext: write " + (t / "small") +
                                        ": no space left on device after " + std::to_string(kSmall) + " bytes"))
      << r.err;
}

// A clone in the container's folder takes the spool's place: the print
// modes work with a TMPDIR far smaller than the container and leave
// nothing behind. On XFS the file system's own clone is used; the seam
// stands a plain copy in for one on any file system, so the path is tested
// where no XFS image can be mounted too.
TEST_F(Spool, ACloneInTheContainersFolderNeedsNoSpool) {
  struct Case {
    std::string what;
    std::string folder;
    std::string clone;  // the seam's setting
  };
  std::vector<Case> cases = {{"copy through the seam", t / "work", "ok"}};
  std::filesystem::create_directories(t / "work");
  const std::string image = t / "xfs.img";
  WriteFile(image, "");
  std::filesystem::resize_file(image, 320u << 20);  // sparse: costs what XFS writes
  RunResult mkfs = RunProgram({"/usr/bin/env", "mkfs.xfs", "-q", image});
  std::unique_ptr<TestMount> xfs;
  if (mkfs.status == 0) {
    xfs = std::make_unique<TestMount>(t / "xfs", std::vector<std::string>{"/usr/bin/mount", "-o", "loop", image});
  }
  if (xfs && xfs->mounted()) {
    cases.push_back({"XFS reflink", t / "xfs", ""});
  } else {
    std::cerr << "no XFS image (" << mkfs.err << (xfs ? xfs->error() : "") << "): the seam's copy stands in\n";
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(c.folder + "/big.vtn", Container());
    const std::vector<std::vector<std::string>> commands = {
        {"reveal", "-P", kPassword, "big.vtn"},
        {"decrypt", "-o", "-", "-P", kPassword, "big.vtn"},
    };
    for (const auto& args : commands) {
      SCOPED_TRACE(args[0]);
      RunResult r = RunIn(c.folder, args, WithSmallTmp(c.clone));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out == Plain()) << r.out.size() << " bytes printed";
      EXPECT_EQ(ListDir(c.folder), std::vector<std::string>{"big.vtn"});
      EXPECT_EQ(ReadFile(c.folder + "/big.vtn"), Container());
    }
    // A tampered copy fails with nothing printed, read from the clone too.
    std::string bad = Container();
    bad[bad.size() / 2] ^= 1;
    WriteFile(c.folder + "/big.vtn", bad);
    RunResult r = RunIn(c.folder, {"reveal", "-P", kPassword, "big.vtn"}, WithSmallTmp(c.clone));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Contains(Text(r.err), "the key is right, but the content fails its check")) << r.err;
  }
}

}  // namespace
}  // namespace vaulton::testing
