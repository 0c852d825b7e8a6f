#include "base/fs.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/test_point.hpp"
#include "support/deep_tree.hpp"
#include "support/forked.hpp"
#include "support/fs.hpp"

namespace vaulton::fs {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Records every call as "enter <shown> <depth>" / "leave <shown>"; `on_enter`
// may choose the answer (descend by default).
class Recorder : public Visitor {
 public:
  std::function<Result<Next>(const Entry&)> on_enter;
  std::function<Status(const Entry&)> on_leave;
  std::vector<std::string> log;

  Result<Next> Enter(const Entry& e) override {
    log.push_back(fmt::format("enter {} {}", e.shown, e.depth));
    return on_enter ? on_enter(e) : Next::kDescend;
  }
  Status Leave(const Entry& e) override {
    log.push_back("leave " + e.shown);
    return on_leave ? on_leave(e) : Ok();
  }
};

// d/{b.txt, a/{y, x}, c/z}
class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(d.c_str(), 0755);
    ::mkdir((d + "/a").c_str(), 0755);
    ::mkdir((d + "/c").c_str(), 0755);
    WriteFile(d + "/b.txt", "b");
    WriteFile(d + "/a/y", "y");
    WriteFile(d + "/a/x", "x");
    WriteFile(d + "/c/z", "z");
  }
  TempDir scratch;
  std::string d = scratch / "d";
};

TEST_F(WalkTest, SortedWalkEntersInByteOrderAndLeavesFoldersAfterTheirContents) {
  auto dir = Dir::Open(d);
  ASSERT_TRUE(dir) << dir.error().message;
  Recorder r;
  ASSERT_TRUE(Walk(*dir, r, {.sorted = true}));
  std::vector<std::string> want = {
      "enter " + d + "/a 1",   "enter " + d + "/a/x 2", "leave " + d + "/a/x", "enter " + d + "/a/y 2",
      "leave " + d + "/a/y",   "leave " + d + "/a",     "enter " + d + "/b.txt 1", "leave " + d + "/b.txt",
      "enter " + d + "/c 1",   "enter " + d + "/c/z 2", "leave " + d + "/c/z", "leave " + d + "/c",
  };
  EXPECT_EQ(r.log, want);
}

TEST_F(WalkTest, WalkPathVisitsTheStartingPathItselfFirstAndLast) {
  Recorder r;
  ASSERT_TRUE(WalkPath(d + "/c", r));
  std::vector<std::string> want = {"enter " + d + "/c 0", "enter " + d + "/c/z 1", "leave " + d + "/c/z",
                                   "leave " + d + "/c"};
  EXPECT_EQ(r.log, want);

  // "." is the working folder under its real name in its parent.
  std::string name;
  Recorder dot;
  dot.on_enter = [&](const Entry& e) -> Result<Next> {
    if (e.depth == 0) name = e.name;
    return Next::kSkip;
  };
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(d.c_str()), 0);
  Status s = WalkPath(".", dot);
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(name, "d");
  EXPECT_EQ(dot.log, std::vector<std::string>{"enter . 0"});

  Recorder missing;
  auto gone = WalkPath(d + "/nothing", missing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "lstat " + d + "/nothing: no such file or directory");
  EXPECT_TRUE(missing.log.empty());
}

TEST_F(WalkTest, WalkTreeVisitsTheOpenedFolderEvenWhenItsNameNowNamesAnother) {
  auto dir = Dir::Open(d + "/c");
  ASSERT_TRUE(dir) << dir.error().message;
  // Another folder takes the name; the walk stays with the one opened.
  ASSERT_EQ(::rename((d + "/c").c_str(), (d + "/c.old").c_str()), 0);
  ASSERT_EQ(::rename((d + "/a").c_str(), (d + "/c").c_str()), 0);
  Recorder r;
  std::vector<std::string> rels;
  r.on_enter = [&](const Entry& e) -> Result<Next> {
    rels.push_back(e.rel);
    return Next::kDescend;
  };
  ASSERT_TRUE(WalkTree(*dir, "c", r, {.sorted = true}));
  std::vector<std::string> want = {"enter " + d + "/c 0", "enter " + d + "/c/z 1", "leave " + d + "/c/z",
                                   "leave " + d + "/c"};
  EXPECT_EQ(r.log, want);
  EXPECT_EQ(rels, (std::vector<std::string>{"c", "c/z"}));

  // A visitor that skips the folder itself sees nothing else of it.
  Recorder skip;
  skip.on_enter = [](const Entry&) -> Result<Next> { return Next::kSkip; };
  ASSERT_TRUE(WalkTree(*dir, "c", skip));
  EXPECT_EQ(skip.log, std::vector<std::string>{"enter " + d + "/c 0"});
}

TEST_F(WalkTest, SkipLeavesOutContentsAndStopEndsTheWalk) {
  auto dir = Dir::Open(d);
  ASSERT_TRUE(dir);
  Recorder skip;
  skip.on_enter = [](const Entry& e) -> Result<Next> { return e.name == "a" ? Next::kSkip : Next::kDescend; };
  ASSERT_TRUE(Walk(*dir, skip, {.sorted = true}));
  EXPECT_EQ(skip.log.front(), "enter " + d + "/a 1");
  EXPECT_EQ(skip.log[1], "enter " + d + "/b.txt 1");

  Recorder stop;
  stop.on_enter = [](const Entry& e) -> Result<Next> { return e.name == "x" ? Next::kStop : Next::kDescend; };
  ASSERT_TRUE(Walk(*dir, stop, {.sorted = true}));
  std::vector<std::string> want = {"enter " + d + "/a 1", "enter " + d + "/a/x 2"};
  EXPECT_EQ(stop.log, want);
}

TEST_F(WalkTest, ErrorPolicyStopsAtTheFirstOrGoesOnAndReportsTheFirst) {
  auto dir = Dir::Open(d);
  ASSERT_TRUE(dir);
  auto failing = [](Recorder& r) {
    r.on_leave = [](const Entry& e) -> Status {
      if (e.name == "x" || e.name == "z") return Errorf("cannot leave {}", e.name);
      return Ok();
    };
  };
  Recorder stop;
  failing(stop);
  auto s = Walk(*dir, stop, {.sorted = true});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "cannot leave x");
  EXPECT_EQ(stop.log.back(), "leave " + d + "/a/x");

  Recorder go_on;
  failing(go_on);
  s = Walk(*dir, go_on, {.sorted = true, .on_error = OnError::kContinue});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "cannot leave x");
  EXPECT_EQ(go_on.log.size(), 12u);  // everything, the failed folders' Leave included
  EXPECT_EQ(go_on.log.back(), "leave " + d + "/c");
}

TEST_F(WalkTest, ALinkIsAnEntryOfItsOwnAndNeverFollowed) {
  ::mkdir((scratch / "outside").c_str(), 0755);
  WriteFile(scratch / "outside/secret", "s");
  ASSERT_EQ(::symlink((scratch / "outside").c_str(), (d + "/link").c_str()), 0);
  auto dir = Dir::Open(d);
  ASSERT_TRUE(dir);
  Recorder r;
  bool saw_link = false;
  r.on_enter = [&](const Entry& e) -> Result<Next> {
    if (e.name == "link") saw_link = e.IsLink() && !e.IsDir();
    return Next::kDescend;
  };
  ASSERT_TRUE(Walk(*dir, r));
  EXPECT_TRUE(saw_link);
  for (const auto& line : r.log) EXPECT_EQ(line.find("secret"), std::string::npos) << line;

  auto opened = Dir::Open(d + "/link");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "open " + d + "/link: is a symbolic link (not followed)");
}

// Between the folder being examined and entered, "a" is renamed away and a
// link to a folder outside (or another folder) takes its place: the walk
// refuses to go in and never meets what is outside.
TEST_F(WalkTest, ASubfolderSwappedAfterItWasExaminedIsNotEntered) {
  ::mkdir((scratch / "outside").c_str(), 0755);
  WriteFile(scratch / "outside/secret", "s");
  struct Case {
    const char* what;
    std::function<void()> swap;
    std::string message;
  };
  Case cases[] = {
      {"link",
       [&] { ASSERT_EQ(::symlink((scratch / "outside").c_str(), (d + "/a").c_str()), 0); },
       "open " + d + "/a: is a symbolic link (not followed)"},
      {"folder",
       [&] { ASSERT_EQ(::rename((scratch / "outside").c_str(), (d + "/a").c_str()), 0); },
       "open " + d + "/a: replaced while it was being walked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto dir = Dir::Open(d);
    ASSERT_TRUE(dir);
    Recorder r;
    r.on_enter = [&](const Entry& e) -> Result<Next> {
      if (e.name == "a") {
        EXPECT_EQ(::rename((d + "/a").c_str(), (scratch / "moved").c_str()), 0);
        c.swap();
      }
      return Next::kDescend;
    };
    auto s = Walk(*dir, r, {.sorted = true, .on_error = OnError::kContinue});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.message);
    for (const auto& line : r.log) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(r.log.back(), "leave " + d + "/c");  // the rest of the tree is still walked
    // Put things back for the next row.
    if (std::string(c.what) == "link") {
      ASSERT_EQ(::unlink((d + "/a").c_str()), 0);
    } else {
      ASSERT_EQ(::rename((d + "/a").c_str(), (scratch / "outside").c_str()), 0);
    }
    ASSERT_EQ(::rename((scratch / "moved").c_str(), (d + "/a").c_str()), 0);
  }
}

// The folder holding the starting path is only searched, never listed, so a
// folder whose parent grants no read right can still be walked.
TEST_F(WalkTest, StartingPathNeedsOnlySearchRightsOnItsParent) {
  ASSERT_EQ(::chmod(d.c_str(), 0711), 0);  // d/c itself stays readable
  auto out = testing::RunUnprivileged([&] {
    Recorder r;
    auto s = WalkPath(d + "/c", r);
    return s ? fmt::format("{} calls", r.log.size()) : s.error().message;
  });
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  if (!out) GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(*out, "4 calls");
}

TEST_F(WalkTest, EntriesCarryTheirFolderDescriptorForOperationsByName) {
  // A visitor that removes everything through (parent, name) alone.
  struct Remover : Visitor {
    Result<Next> Enter(const Entry&) override { return Next::kDescend; }
    Status Leave(const Entry& e) override {
      if (::unlinkat(e.parent, e.name.c_str(), e.IsDir() ? AT_REMOVEDIR : 0) != 0)
        return Fail(SysError("remove", e.shown, errno));
      return Ok();
    }
  } remover;
  ASSERT_TRUE(WalkPath(d, remover));
  EXPECT_FALSE(testing::Exists(d));
}

// A tree far deeper than the descriptors the process may hold is walked and
// removed whole; the walker enters folders it let go of again through "..".
TEST(DeepWalk, ATreeDeeperThanTheDescriptorLimitIsWalkedAndRemoved) {
  TempDir scratch;
  constexpr int kLevels = 300;
  ASSERT_TRUE(testing::MakeDeepTree(scratch.path(), kLevels, "leaf data"));
  const std::string top = scratch / testing::kDeepLevel;
  auto end = testing::RunForked([&] {
    if (!testing::LimitDescriptors(64)) return 10;
    int reentered = 0;
    testpoint::OnPass("reenter", [&](std::string_view) { ++reentered; });
    Recorder r;
    int deepest = 0;
    r.on_enter = [&](const Entry& e) -> Result<Next> {
      deepest = std::max(deepest, e.depth);
      return Next::kDescend;
    };
    if (!WalkPath(top, r)) return 11;
    if (r.log.size() != 2 * (kLevels + 1) || deepest != kLevels) return 12;
    if (reentered == 0) return 13;
    if (!RemoveTree(top)) return 14;
    return testing::Exists(top) ? 15 : 0;
  });
  EXPECT_TRUE(end.ExitedWith(0)) << end.status;
}

// The folder entered again through ".." must be the one left, still holding
// the child just finished: a child moved elsewhere, or renamed in its folder,
// while the walk was below it ends the walk instead of acting on whatever
// ".." is now.
TEST(DeepWalk, AFolderEnteredAgainMustBeTheOneLeftAndStillHoldTheChild) {
  const struct {
    const char* what;
    const char* to;  // where the child goes, relative to its folder ("" for elsewhere)
  } cases[] = {{"moved to another folder", ""}, {"renamed in its folder", "renamed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir scratch;
    ASSERT_TRUE(testing::MakeDeepTree(scratch.path(), 40, "leaf data"));
    ::mkdir((scratch / "elsewhere").c_str(), 0755);
    std::string reentered;
    testpoint::OnPass("reenter", [&](std::string_view folder) {
      if (!reentered.empty()) return;
      reentered = std::string(folder);
      const std::string child = reentered + "/" + testing::kDeepLevel;
      const std::string to = *c.to ? reentered + "/" + c.to : scratch / "elsewhere/moved";
      EXPECT_EQ(::rename(child.c_str(), to.c_str()), 0);
    });
    auto s = RemoveTree(scratch / testing::kDeepLevel);
    testpoint::OnPass("reenter", nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "open " + reentered + ": moved while it was being walked");
    EXPECT_TRUE(testing::Exists(reentered));  // nothing above the move was touched
  }
}

// A folder lacking its owner's rights (archived modes applied to a tree the
// program made) stops a plain removal, which still removes what it can and
// reports the first failure; the removal of a tree of the program's own gives
// the owner's rights back as it goes. Run as an unprivileged user, for whom
// permission bits count.
TEST(RemoveTree, GoesOnPastAFailureAndRestoresOwnerRightsInItsOwnTree) {
  TempDir scratch;
  const std::string own = scratch / "own";
  ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  auto out = testing::RunUnprivileged([&]() -> std::string {
    const std::string t = own + "/t";
    if (::mkdir(t.c_str(), 0755) != 0 || ::mkdir((t + "/locked").c_str(), 0755) != 0) return "mkdir";
    WriteFile(t + "/locked/secret.txt", "s");
    WriteFile(t + "/b.txt", "b");
    if (::chmod((t + "/locked").c_str(), 0500) != 0) return "chmod";
    std::string got;
    auto plain = RemoveTree(t);
    got += plain ? "removed" : plain.error().message;
    got += testing::Exists(t + "/b.txt") ? ", b.txt kept" : ", b.txt removed";
    auto owned = RemoveOwnTree(t);
    got += owned ? ", own tree removed" : ", " + owned.error().message;
    got += testing::Exists(t) ? ", still there" : "";
    return got;
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "remove " + own + "/t/locked/secret.txt: permission denied, b.txt removed, own tree removed");
}

// A bind mount (a folder, and a file) inside a tree, in a mount namespace of
// the test's own: told apart although it is on the same device, never
// entered nor removed by a removal, which removes the rest and names it.
TEST(RemoveTree, NeverCrossesAMountPoint) {
  TempDir scratch;
  const std::string src = scratch / "src", d = scratch / "d";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d + "/m").c_str(), 0755), 0);
  WriteFile(src + "/secret", "s");
  WriteFile(d + "/a.txt", "a");
  WriteFile(d + "/f", "");
  auto end = testing::RunForked([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 10;
    if (::mount(src.c_str(), (d + "/m").c_str(), nullptr, MS_BIND, nullptr) != 0) return 11;
    if (::mount((src + "/secret").c_str(), (d + "/f").c_str(), nullptr, MS_BIND, nullptr) != 0) return 12;
    // Each entry of d as a walk tells it: the two bind mounts are mount
    // roots, the plain file is not.
    std::map<std::string, bool> roots;
    Recorder r;
    r.on_enter = [&](const Entry& e) -> Result<Next> {
      roots[e.name] = e.mount_root;
      return Next::kSkip;
    };
    auto dir = Dir::Open(d);
    if (!dir || !Walk(*dir, r)) return 13;
    if (roots != std::map<std::string, bool>{{"a.txt", false}, {"f", true}, {"m", true}}) return 13;
    auto s = RemoveTree(d);
    if (s || !s.error().message.ends_with(": is a mount point (not removed)")) return 14;
    if (testing::Exists(d + "/a.txt") || !testing::Exists(src + "/secret")) return 15;
    return testing::ReadFile(src + "/secret") == "s" ? 0 : 16;
  });
  EXPECT_TRUE(end.ExitedWith(0)) << end.status;
  EXPECT_EQ(testing::ReadFile(src + "/secret"), "s");
}

}  // namespace
}  // namespace vaulton::fs
