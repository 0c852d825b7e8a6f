// A folder tree deeper than the descriptors the process may hold: archived,
// removed, securely removed and extracted under `ulimit -n 64`, and a staging
// folder of such a tree removed whole when the extraction is interrupted.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "fault_support.hpp"
#include "support/deep_tree.hpp"

namespace vaulton::testing {
namespace {

constexpr int kLevels = 200;

// vaulton in `dir` under a descriptor limit of 64, through the shell.
RunResult RunLimited(const std::string& dir, const std::vector<std::string>& args, RunOptions opts = {}) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" \"$@\"", VAULTON_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  opts.cwd = dir;
  return RunProgram(argv, opts);
}

std::string Leaf() { return Pattern(size_t{48} << 20, 5); }

// Whether the process `pid` has the deepest file of a staging folder open.
bool WritingLeafInStaging(pid_t pid) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(fd.path().c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string link(target, static_cast<size_t>(n));
    if (link.find("/.vaulton-tmp-") != std::string::npos && link.find("/leaf") != std::string::npos) return true;
  }
  return false;
}

TEST(DeepTree, IsArchivedRemovedAndExtractedWithFewDescriptors) {
  TempDir d;
  const std::string leaf = Leaf();
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "secure deletion" : "plain removal");
    ASSERT_EQ(::mkdir((d / "deep").c_str(), 0755), 0);
    ASSERT_TRUE(testing::MakeDeepTree(d / "deep", kLevels, leaf));
    std::vector<std::string> args = {"encrypt", "--folder", "--kdf", "pbkdf2", "-P", kPassword, "deep"};
    if (secure) args.push_back("-S");
    RunResult r = RunLimited(d.path(), args);
    ASSERT_EQ(r.status, 0) << Text(r.err);
    EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{"deep.tar.vtn"});

    r = RunLimited(d.path(), {"decrypt", "--extract", "-P", kPassword, "deep.tar.vtn"});
    ASSERT_EQ(r.status, 0) << Text(r.err);
    EXPECT_TRUE(testing::ReadDeepLeaf(d / "deep/deep", kLevels) == leaf);
    ASSERT_TRUE(RunIn(d.path(), {"encrypt", "--folder", "--kdf", "pbkdf2", "-P", kPassword, "deep"}).status == 0);
    // The next row starts from a fresh tree.
    ASSERT_EQ(::unlink((d / "deep.tar.vtn").c_str()), 0);
  }
}

// Interrupted while the entries go into the staging folder: the clean-up
// removes all of it, however deep, and the container is kept.
TEST(DeepTree, AnInterruptedExtractionLeavesNoStagingFolder) {
  TempDir d;
  ASSERT_EQ(::mkdir((d / "deep").c_str(), 0755), 0);
  // Shallow enough that the file's path still shows in /proc, far deeper
  // than the descriptors allowed.
  const std::string leaf = Leaf();
  ASSERT_TRUE(testing::MakeDeepTree(d / "deep", 150, leaf));
  ASSERT_EQ(RunIn(d.path(), {"encrypt", "--folder", "--kdf", "pbkdf2", "-P", kPassword, "deep"}).status, 0);
  const std::string container = ReadFile(d / "deep.tar.vtn");
  RunOptions opts;
  opts.on_start = [&](pid_t pid) {
    // Deep down in the staging folder, the leaf is being written.
    PollUntil([&] { return WritingLeafInStaging(pid); }, std::chrono::seconds(60));
    kill(pid, SIGTERM);
  };
  RunResult r = RunLimited(d.path(), {"decrypt", "--extract", "-k", "-P", kPassword, "deep.tar.vtn"}, opts);
  EXPECT_TRUE(ReadFile(d / "deep.tar.vtn") == container);
  if (r.signal == 0) {  // it was done first
    EXPECT_EQ(r.status, 0) << Text(r.err);
    return;
  }
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(TempFiles(d.path()), std::vector<std::string>{});
  // Unless it got its name just before the signal, whole, there is nothing.
  if (Exists(d / "deep")) {
    EXPECT_TRUE(testing::ReadDeepLeaf(d / "deep/deep", 150) == leaf);
  } else {
    EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{"deep.tar.vtn"});
  }
}

}  // namespace
}  // namespace vaulton::testing
