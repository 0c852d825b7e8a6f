// Folders the user may not list or write, through the binary and without
// root's privileges: sealing a folder with unreadable parts seals the rest,
// names what was left out, keeps the folder and fails; extracting into a
// read-only folder fails with the system's reason; the originals stay.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "file_cmds.hpp"
#include "support/fs.hpp"

namespace vaulton::testing {
namespace {

// Status and standard error of a run as the unprivileged user, or nullopt
// when privileges cannot be dropped.
std::optional<std::pair<int, std::string>> RunAsNobody(const std::string& dir, const std::vector<std::string>& args) {
  auto out = testing::RunUnprivileged([&] {
    RunResult r = RunIn(dir, args);
    return std::to_string(r.status) + "\n" + Text(r.err);
  });
  if (!out) return std::nullopt;
  // A child that did not finish has failed the test already: its account
  // stands in for standard error.
  const size_t nl = out->find('\n');
  if (out->empty() || !std::isdigit(static_cast<unsigned char>((*out)[0])) || nl == std::string::npos) {
    return std::make_pair(-1, *out);
  }
  return std::make_pair(std::stoi(out->substr(0, nl)), out->substr(nl + 1));
}

TEST(Denied, FoldersThatCannotBeListedOrWrittenKeepTheirOriginals) {
  TempDir t;
  ::chmod(t.path().c_str(), 0777);
  std::filesystem::create_directories(t / "box/sub");
  WriteFile(t / "box/a.txt", "alpha");
  WriteFile(t / "box/sub/hidden.txt", "hidden");
  ::chmod((t / "box").c_str(), 0777);

  // A container of the folder, made while everything is readable.
  std::filesystem::create_directories(t / "ro");
  RunResult enc = RunIn(t.path(), {"encrypt", "--folder", "--keep", "--kdf", "pbkdf2", "-P", kPassword, "box"});
  ASSERT_EQ(enc.status, 0) << enc.err;
  std::filesystem::rename(t / "box.tar.vtn", t / "ro/box.tar.vtn");
  const std::string container = ReadFile(t / "ro/box.tar.vtn");
  ::chmod((t / "ro").c_str(), 0555);
  ::chmod((t / "box/sub").c_str(), 0311);  // can be entered, not listed

  // The folder that cannot be listed is left out of the container, which
  // holds the rest; the folder stays and the run fails.
  auto sealing = RunAsNobody(t.path(), {"encrypt", "--folder", "--kdf", "pbkdf2", "-P", kPassword, "box"});
  if (!sealing) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(sealing->first, 1) << sealing->second;
  EXPECT_EQ(sealing->second,
            "WARNING: Original folder kept: 1 entry could not be read and was left out: box/sub\n");
  ::chmod((t / "box/sub").c_str(), 0755);
  EXPECT_EQ(ListDir(t.path()), (std::vector<std::string>{"box", "box.tar.vtn", "ro"}));
  EXPECT_EQ(ReadFile(t / "box/a.txt"), "alpha");
  EXPECT_EQ(ReadFile(t / "box/sub/hidden.txt"), "hidden");
  RunResult listed = RunIn(t.path(), {"list", "-P", kPassword, "box.tar.vtn"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "box/\nbox/a.txt\n");
  ASSERT_EQ(::unlink((t / "box.tar.vtn").c_str()), 0);

  auto extracting = RunAsNobody(t / "ro", {"decrypt", "--extract", "-P", kPassword, "box.tar.vtn"});
  ASSERT_TRUE(extracting);
  EXPECT_EQ(extracting->first, 1) << extracting->second;
  EXPECT_TRUE(Contains(extracting->second, "permission denied")) << extracting->second;
  EXPECT_EQ(ListDir(t / "ro"), std::vector<std::string>{"box.tar.vtn"});
  EXPECT_EQ(ReadFile(t / "ro/box.tar.vtn"), container);
}

// A file without read right and a folder that cannot be opened inside the
// folder: the container holds everything else, one warning names both, the
// folder stays, and the run fails; with --keep the same.
TEST(Denied, UnreadableEntriesAreLeftOutOfTheContainer) {
  TempDir t;
  ::chmod(t.path().c_str(), 0777);
  std::filesystem::create_directories(t / "h/docs");
  std::filesystem::create_directories(t / "h/x");
  WriteFile(t / "h/docs/a.txt", "alpha");
  WriteFile(t / "h/docs/s", "secret");
  WriteFile(t / "h/x/in", "inside");
  WriteFile(t / "h/z.txt", "zed");
  for (const char* f : {"h", "h/docs", "h/x"}) ::chmod((t / f).c_str(), 0755);
  for (const char* f : {"h/docs/a.txt", "h/docs/s", "h/x/in", "h/z.txt"}) ::chmod((t / f).c_str(), 0644);
  ::chmod((t / "h/docs/s").c_str(), 0000);
  ::chmod((t / "h/x").c_str(), 0000);

  const std::string note = "2 entries could not be read and were left out: h/docs/s, h/x\n";
  const struct {
    std::vector<std::string> flags;
    std::string err;
  } runs[] = {
      {{}, "WARNING: Original folder kept: " + note},
      {{"--keep"}, "WARNING: " + note},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(::testing::PrintToString(run.flags));
    std::vector<std::string> args = {"encrypt", "--folder", "--kdf", "pbkdf2", "-P", kPassword, "h"};
    args.insert(args.end(), run.flags.begin(), run.flags.end());
    auto sealing = RunAsNobody(t.path(), args);
    if (!sealing) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(sealing->first, 1) << sealing->second;
    EXPECT_EQ(sealing->second, run.err);
    EXPECT_EQ(ListDir(t.path()), (std::vector<std::string>{"h", "h.tar.vtn"}));
    EXPECT_EQ(ListDir(t / "h"), (std::vector<std::string>{"docs", "x", "z.txt"}));

    // What could be read comes back whole.
    std::filesystem::create_directories(t / "back");
    RunResult dec = RunIn(t.path(), {"decrypt", "--extract", "-C", "back", "-P", kPassword, "h.tar.vtn"});
    ASSERT_EQ(dec.status, 0) << dec.err;
    // The archive's entries are placed in back, as tar -C places them.
    EXPECT_EQ(ListDir(t / "back/h"), (std::vector<std::string>{"docs", "z.txt"}));
    EXPECT_EQ(ListDir(t / "back/h/docs"), (std::vector<std::string>{"a.txt"}));
    EXPECT_EQ(ReadFile(t / "back/h/docs/a.txt"), "alpha");
    EXPECT_EQ(ReadFile(t / "back/h/z.txt"), "zed");
    std::filesystem::remove_all(t / "back");
  }
  ::chmod((t / "h/x").c_str(), 0755);
  EXPECT_EQ(ReadFile(t / "h/x/in"), "inside");
  EXPECT_EQ(ReadFile(t / "h/docs/s"), "secret");
}

}  // namespace
}  // namespace vaulton::testing
