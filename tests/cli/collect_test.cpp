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
                               "missing.txt: no such file or directory",
                               "link.lnk: skipped (symbolic link)",
                               "sub: skipped (not a regular file)",
                               "link.lnk: skipped (symbolic link)",
                           }));
}

// For a batch, a named argument that cannot be used is refused in plain
// words, with its place among the files; what a pattern leaves out is only
// warned about. The run's keyfile is refused when named, left out when
// matched.
TEST_F(CollectTest, RefusesNamedArgumentsInTheirPlaces) {
  std::filesystem::create_directory("empty");
  auto keyfile = job::Keyfile::At("c.log");
  auto got = CollectInputs({"missing.txt", "a.txt", "sub", "gone/x.txt", "*.lnk", "b.txt", "link.lnk", "c.log", "*.log"},
                           keyfile, "use --folder to encrypt a folder");
  ASSERT_TRUE(got) << got.error().message;
  Strings files;
  for (const job::Named& f : got->Files) files.push_back(f.path());
  EXPECT_EQ(files, (Strings{"a.txt", "b.txt", "d.log"}));
  EXPECT_EQ(got->Warnings, (Strings{"link.lnk: skipped (symbolic link)", "c.log: skipped (the keyfile of this run)"}));
  std::vector<std::pair<size_t, std::string>> refused;
  for (const Refusal& r : got->Refused) refused.emplace_back(r.before, r.message);
  EXPECT_EQ(refused, (std::vector<std::pair<size_t, std::string>>{
                         {0, "missing.txt: no such file or directory"},
                         {1, "sub: skipped (not a regular file) (use --folder to encrypt a folder)"},
                         {1, "gone/x.txt: no such file or directory"},
                         {2, "link.lnk: skipped (symbolic link)"},
                         {2, "c.log: skipped (the keyfile of this run)"},
                     }));

  // Without a hint a folder is only "not a regular file".
  auto plain = CollectInputs({"sub"}, job::Keyfile::At(""));
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->Refused.size(), 1u);
  EXPECT_EQ(plain->Refused[0].message, "sub: skipped (not a regular file)");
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
    ASSERT_EQ(inputs->Refused.size(), 1u) << c.arg;
    EXPECT_EQ(inputs->Refused[0].message, c.message);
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
  ASSERT_EQ(inputs->Refused.size(), 1u);
  EXPECT_EQ(inputs->Refused[0].message, "[link: skipped (symbolic link)");
}

}  // namespace
}  // namespace vaulton::cli
