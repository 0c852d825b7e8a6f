// The streamed paths of decrypt -o, encrypt --folder and decrypt --extract:
// larger than one 1 MiB piece, so a failure lands after output has already
// been produced, which must then vanish without a trace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "file_cmds.hpp"

namespace vaulton::testing {
namespace {

// Flipped in the content: the key is right, and the message says so.
constexpr std::string_view kFailure =
    "the key is right, but the content fails its check: the file is damaged or was changed";
constexpr size_t kBig = 2 * 1024 * 1024 + 300;

// Every path under `dir` (recursively), sorted.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Streamed, DamagedContainersLeaveNothingBehind) {
  TempDir t;
  std::filesystem::create_directories(t / "box/sub");
  WriteFile(t / "box/sub/big.bin", Pattern(kBig, 3));
  WriteFile(t / "box/small.txt", "small");
  RunResult enc = RunIn(t.path(), {"encrypt", "--folder", "--kdf", "pbkdf2", "-P", kPassword, "box"});
  ASSERT_EQ(enc.status, 0) << enc.err;
  std::string folder_container = ReadFile(t / "box.tar.vtn");
  std::string file_container = MakeContainer("big.bin", Pattern(kBig, 4));
  // Flipped near the end: the earlier pieces have been opened by then.
  folder_container[folder_container.size() - 30] ^= 0x04;
  file_container[file_container.size() - 30] ^= 0x04;
  std::filesystem::remove(t / "box.tar.vtn");
  WriteFile(t / "box.tar.vtn", folder_container);
  WriteFile(t / "big.vtn", file_container);

  const std::vector<std::vector<std::string>> runs = {
      {"decrypt", "-P", kPassword, "-o", "plain.bin", "big.vtn"},
      {"decrypt", "-P", kPassword, "-o", "missing/plain.bin", "big.vtn"},  // the damage is named, not the folder
      {"decrypt", "-P", kPassword, "--extract", "box.tar.vtn"},
  };
  const auto before = Tree(t.path());
  for (const auto& args : runs) {
    SCOPED_TRACE(args[3] + " " + args[4]);
    RunResult r = RunIn(t.path(), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(Text(r.err), std::string(kFailure))) << r.err;
    EXPECT_EQ(Tree(t.path()), before);
  }
}

TEST(Streamed, FolderThatFailsMidArchiveStaysAndLeavesNoTemporaryFile) {
  // The first file shrinks once its header is written (the run is held
  // there for it): a read that falls short of the declared size fails the
  // whole archive, after more than one piece of it has been sealed and
  // written.
  TempDir t;
  std::filesystem::create_directories(t / "box/z");
  WriteFile(t / "box/a.bin", Pattern(kBig, 5));
  WriteFile(t / "box/z/later.txt", "later");
  const size_t shrunk = kBig - 4096;
  StopPoint stop("archive-file");
  RunOptions o;
  stop.HoldIn(o, [&](pid_t) { std::filesystem::resize_file(t / "box/a.bin", shrunk); });
  RunResult r = RunIn(t.path(), {"encrypt", "--folder", "--kdf", "pbkdf2", "-P", kPassword, "box"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Text(r.out), "Creating tar archive from folder: box\nEncrypting archive...\n");
  EXPECT_TRUE(Contains(Text(r.err), "ERROR: failed to create tar archive: ")) << r.err;
  EXPECT_TRUE(Contains(Text(r.err), "box/a.bin: file shrank while it was being archived")) << r.err;
  EXPECT_EQ(ListDir(t.path()), std::vector<std::string>{"box"});
  EXPECT_EQ(ListDir(t / "box"), (std::vector<std::string>{"a.bin", "z"}));
  EXPECT_EQ(ReadFile(t / "box/a.bin"), Pattern(kBig, 5).substr(0, shrunk));
  EXPECT_EQ(ReadFile(t / "box/z/later.txt"), "later");
}

// The folder and the folder it lies in are the ones opened at the start:
// a parent renamed away and another folder put at its name meanwhile gets
// nothing, and the archive is of the folder that was opened.
TEST(Streamed, FolderWhoseParentIsSwappedKeepsItsContainerBesideIt) {
  TempDir t;
  std::filesystem::create_directories(t / "shared/box");
  WriteFile(t / "shared/box/a.txt", "alpha");
  StopPoint stop("folder-opened");
  RunOptions o;
  stop.HoldIn(o, [&](pid_t) {
    std::filesystem::rename(t / "shared", t / "moved");
    std::filesystem::create_directories(t / "shared/box");
    WriteFile(t / "shared/box/planted.txt", "planted");
  });
  RunResult enc = RunIn(t.path(), {"encrypt", "--folder", "-k", "--kdf", "pbkdf2", "-P", kPassword, "shared/box"}, o);
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_EQ(ListDir(t / "shared"), std::vector<std::string>{"box"});
  EXPECT_EQ(ListDir(t / "moved"), (std::vector<std::string>{"box", "box.tar.vtn"}));

  std::filesystem::create_directories(t / "out");
  RunResult dec = RunIn(t / "moved", {"decrypt", "--extract", "-C", t / "out", "-P", kPassword, "box.tar.vtn"});
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(ListDir(t / "out/box"), std::vector<std::string>{"a.txt"});
}

// The container and its temporary file are made in the folder's real
// parent, also for ".", so nothing of them ends up in the archive.
TEST(Streamed, CurrentFolderArchiveHoldsOnlyItsOwnFiles) {
  TempDir t;
  std::filesystem::create_directories(t / "here");
  WriteFile(t / "here/a.txt", "alpha");
  RunResult enc = RunIn(t / "here", {"encrypt", "--folder", "--keep", "--kdf", "pbkdf2", "-P", kPassword, "."});
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_EQ(ListDir(t / "here"), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(ListDir(t.path()), (std::vector<std::string>{"here", "here.tar.vtn"}));

  std::filesystem::rename(t / "here.tar.vtn", t / "x.tar.vtn");
  RunResult dec = RunIn(t.path(), {"decrypt", "--extract", "-P", kPassword, "x.tar.vtn"});
  ASSERT_EQ(dec.status, 0) << dec.err;
  for (const auto& p : Tree(t / "x")) {
    EXPECT_EQ(p.find(".vaulton-tmp-"), std::string::npos) << p;
    if (std::filesystem::is_regular_file(p)) {
      EXPECT_EQ(ReadFile(p), "alpha") << p;
    }
  }
  EXPECT_EQ(ReadFile(t / "x/here/a.txt"), "alpha");
}

// Without --keep the folder "." goes once its container stands beside it.
TEST(Streamed, CurrentFolderIsRemovedAndItsContainerStays) {
  TempDir t;
  std::filesystem::create_directories(t / "here");
  WriteFile(t / "here/a.txt", "alpha");
  RunResult enc = RunIn(t / "here", {"encrypt", "--folder", "--kdf", "pbkdf2", "-P", kPassword, "."});
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_EQ(ListDir(t.path()), (std::vector<std::string>{"here.tar.vtn"}));
}

}  // namespace
}  // namespace vaulton::testing
