/*
 * Exercises the random name generator and the rename that hides an output file behind a leading
 * dot. The generator tests check the shape of a name, then replace the random source to fix its
 * digits and its failure message. The rename tests work in temporary folders and compare the
 * returned status, the returned path and what is on disk. A refused or failed rename must hand
 * back the visible path.
 */
#include "cli/app/conceal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/random.hpp"
#include "base/test_point.hpp"
#include "support/process.hpp"

namespace vaulton::cli {
namespace {

using testing::Exists;
using testing::ListDir;
using testing::TempDir;
using testing::WriteFile;

TEST(RandomFilename, ThirtyTwoLowerHexDigitsEachTime) {
  auto a = generateRandomFilename();
  auto b = generateRandomFilename();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& n : {*a, *b}) {
    EXPECT_EQ(n.size(), 32u);
    EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), std::string::npos) << n;
  }
}

TEST(RandomFilename, HexOfTheRandomBytesInOrder) {
  testpoint::SetRandomSource([](std::span<uint8_t> out) {
    // Multiplying by 17 repeats a hex digit: index 1 gives 0x11, index 10 gives 170 or 0xaa, and
    // index 15 gives 255 or 0xff. A swapped byte or digit order, or a lost leading zero, would
    // show.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 17);
    return Ok();
  });
  auto n = generateRandomFilename();
  testpoint::SetRandomSource([](std::span<uint8_t>) -> Status { return Errorf("source broken"); });
  auto failed = generateRandomFilename();
  // The source is reset before the assertions because a failed ASSERT returns at once and would
  // leave the broken source set for later tests.
  testpoint::SetRandomSource(nullptr);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, "00112233445566778899aabbccddeeff");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "failed to generate random filename: source broken");
}

TEST(HideOutputFile, RenamesWithinTheFilesOwnFolder) {
  TempDir d;
  mkdir((d / "sub").c_str(), 0700);
  WriteFile(d / "sub/a.vtn", "x");
  auto r = hideOutputFile(d / "sub/a.vtn");
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message;
  EXPECT_EQ(r.path, d / "sub/.a.vtn");
  EXPECT_EQ(ListDir(d / "sub"), std::vector<std::string>{".a.vtn"});
  EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{"sub"});
}

TEST(HideOutputFile, RelativePathStaysRelative) {
  TempDir d;
  WriteFile(d / "b.vtn", "x");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(d.path().c_str()), 0);
  auto r = hideOutputFile("b.vtn");
  // The working folder belongs to the whole process, so it is put back before the result is
  // checked.
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.path, ".b.vtn");
  EXPECT_TRUE(Exists(d / ".b.vtn"));
}

TEST(HideOutputFile, DotNameIsLeftAsItIs) {
  TempDir d;
  WriteFile(d / ".c.vtn", "x");
  auto r = hideOutputFile(d / ".c.vtn");
  EXPECT_TRUE(r.status.has_value());
  EXPECT_EQ(r.path, d / ".c.vtn");
  EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{".c.vtn"});
}

TEST(HideOutputFile, TakenHiddenNameIsNeverReplaced) {
  // Whatever sits at the hidden path (file, folder, dangling link) stays,
  // and so does the file under its visible name.
  const std::vector<std::function<void(const std::string&)>> occupants = {
      [](const std::string& p) { WriteFile(p, "someone else's"); },
      [](const std::string& p) { mkdir(p.c_str(), 0700); },
      [](const std::string& p) { ASSERT_EQ(symlink("/nonexistent/target", p.c_str()), 0); },
  };
  for (const auto& occupy : occupants) {
    TempDir d;
    WriteFile(d / "a.vtn", "mine");
    // On POSIX a plain rename replaces an existing file or link silently. The dangling link also
    // catches an existence check that follows links, since its target is missing.
    occupy(d / ".a.vtn");
    auto r = hideOutputFile(d / "a.vtn");
    ASSERT_FALSE(r.status.has_value());
    EXPECT_EQ(r.status.error().message, "hidden path already exists: " + d / ".a.vtn");
    EXPECT_EQ(r.path, d / "a.vtn");
    EXPECT_EQ(testing::ReadFile(d / "a.vtn"), "mine");
    EXPECT_EQ(ListDir(d.path()), (std::vector<std::string>{".a.vtn", "a.vtn"}));
  }
}

TEST(HideOutputFile, MissingFileReportsTheRename) {
  TempDir d;
  auto r = hideOutputFile(d / "gone.vtn");
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().message, "failed to rename to hidden: rename " + d / "gone.vtn" + " " + d / ".gone.vtn" +
                                          ": no such file or directory");
  EXPECT_EQ(r.path, d / "gone.vtn");
}

}  // namespace
}  // namespace vaulton::cli
