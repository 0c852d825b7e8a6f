#include "cli/app/collect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/process.hpp"

namespace vaulton::cli {
namespace {

using Strings = std::vector<std::string>;

class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    for (std::string f : {"a.txt", "b.txt", "c.log", "d.log", "sub/e.txt"}) {
      std::filesystem::create_directories(std::filesystem::path(f).parent_path().empty()
                                              ? "."
                                              : std::filesystem::path(f).parent_path());
      testing::WriteFile(f, f);
    }
    ASSERT_EQ(::symlink("a.txt", "link.lnk"), 0);
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  testing::TempDir dir_;
  std::filesystem::path old_cwd_;
};

TEST_F(CollectTest, ListsEachFileOnceAtItsFirstPlaceInItsFirstForm) {
  const std::string abs_a = dir_.path() + "/a.txt";
  auto got = collectFiles({"b.txt", "./b.txt", "*.txt", "a.txt", "sub/../a.txt", abs_a, "*.log", "sub/*.txt"});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Files, (Strings{"b.txt", "a.txt", "c.log", "d.log", "sub/e.txt"}));
  EXPECT_TRUE(got->Warnings.empty());

  // Two patterns keep the order in which they were given.
  auto ordered = collectFiles({"*.log", "*.txt"});
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->Files, (Strings{"c.log", "d.log", "a.txt", "b.txt"}));
}

TEST_F(CollectTest, WarnsAboutSkippedArgumentsInOrder) {
  auto got = collectFiles({"missing.txt", "*.lnk", "sub", "a.txt", "link.lnk", "*.none"});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Files, Strings{"a.txt"});
  EXPECT_EQ(got->Warnings, (Strings{
                               "missing.txt: lstat missing.txt: no such file or directory",
                               "link.lnk: skipped (symbolic link)",
                               "sub: skipped (not a regular file)",
                               "link.lnk: skipped (symbolic link)",
                           }));
}

// An argument that is not a valid pattern fails alone (the others are
// still collected) unless a file of that very name exists: then it is that
// file. Valid patterns stay patterns.
TEST_F(CollectTest, AnInvalidPatternFailsThatArgumentAlone) {
  struct Case {
    std::string arg, message;
  } cases[] = {
      {"../x/*.txt", R"(invalid pattern "../x/*.txt": path traversal not allowed in pattern: ../x/*.txt)"},
      // A "[" in a name makes it a pattern, and an unclosed set is malformed.
      {"report[1.txt", R"(invalid pattern "report[1.txt": syntax error in pattern)"},
  };
  for (const auto& c : cases) {
    auto got = collectFiles({"a.txt", c.arg, "b.txt"});
    ASSERT_TRUE(got) << c.arg;
    EXPECT_EQ(got->Files, (Strings{"a.txt", "b.txt"}));
    EXPECT_EQ(got->Warnings, Strings{c.message});
    auto inputs = CollectInputs({"a.txt", c.arg, "b.txt"}, job::Keyfile{});
    ASSERT_TRUE(inputs) << c.arg;
    EXPECT_EQ(inputs->Files.size(), 2u);
    EXPECT_EQ(inputs->Refused, 1u) << c.arg;
  }
  auto fine = collectFiles({"sub/../*.txt"});
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->Files, (Strings{"a.txt", "b.txt"}));

  // Once the file exists, the same argument is that file.
  testing::WriteFile("report[1.txt", "r");
  testing::WriteFile("a[b]", "not a pattern match");
  testing::WriteFile("ab", "the match");
  ASSERT_EQ(::symlink("a.txt", "[link"), 0);
  auto named = collectFiles({"report[1.txt", "a[b]", "[link"});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Files, (Strings{"report[1.txt", "ab"}));
  EXPECT_EQ(named->Warnings, Strings{"[link: skipped (symbolic link)"});
  auto inputs = CollectInputs({"report[1.txt", "[link"}, job::Keyfile{});
  ASSERT_TRUE(inputs);
  EXPECT_EQ(inputs->Refused, 1u);
}

}  // namespace
}  // namespace vaulton::cli
