// Folders the user may not list or write, through the binary and without
// root's privileges: sealing a folder with an unlistable part and extracting
// into a read-only folder fail with the system's reason and keep the
// originals.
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

  auto sealing = RunAsNobody(t.path(), {"encrypt", "--folder", "--kdf", "pbkdf2", "-P", kPassword, "box"});
  if (!sealing) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(sealing->first, 1) << sealing->second;
  EXPECT_TRUE(Contains(sealing->second, "permission denied")) << sealing->second;
  ::chmod((t / "box/sub").c_str(), 0755);
  EXPECT_EQ(ListDir(t.path()), (std::vector<std::string>{"box", "ro"}));
  EXPECT_EQ(ReadFile(t / "box/a.txt"), "alpha");
  EXPECT_EQ(ReadFile(t / "box/sub/hidden.txt"), "hidden");

  auto extracting = RunAsNobody(t / "ro", {"decrypt", "--extract", "-P", kPassword, "box.tar.vtn"});
  ASSERT_TRUE(extracting);
  EXPECT_EQ(extracting->first, 1) << extracting->second;
  EXPECT_TRUE(Contains(extracting->second, "permission denied")) << extracting->second;
  EXPECT_EQ(ListDir(t / "ro"), std::vector<std::string>{"box.tar.vtn"});
  EXPECT_EQ(ReadFile(t / "ro/box.tar.vtn"), container);
}

}  // namespace
}  // namespace vaulton::testing
