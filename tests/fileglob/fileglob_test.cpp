/*
 * Checks wildcard file matching against real folder trees and against plain path strings. The
 * tests that touch the disk run with a scratch folder as working directory: they lay out a small
 * tree, call Glob or ExpandWithWarnings, and compare the whole result list, so order and
 * duplicates count as well as membership. Expansion is tested as a layer above plain matching,
 * which adds the refusal of climbing patterns and sorts matches into files, warnings and silent
 * skips. The remaining tests work on strings alone, for pattern validation, wildcard detection and
 * matching a path inside a folder.
 */
#include "fileglob/fileglob.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fs.hpp"

namespace vaulton::fileglob {
namespace {

using testing::RunUnprivileged;
using testing::TempDir;
using testing::WriteFile;
using Strings = std::vector<std::string>;

// Runs the test inside a scratch folder, so relative patterns see its tree.
class GlobTest : public ::testing::Test {
 protected:
  // The working directory belongs to the whole process, so the old one is saved before the switch
  // and put back in TearDown, which runs before dir_ is destroyed.
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  // Creates each named file with its own name as content, making parent folders as needed. For
  // "sub/deep/e.txt" that is "sub/deep"; "a.txt" has an empty parent, which is replaced by "."
  // because an empty path names no folder to create.
  void Files(std::initializer_list<std::string> names) {
    for (const auto& n : names) {
      std::filesystem::create_directories(std::filesystem::path(n).parent_path().empty()
                                              ? "."
                                              : std::filesystem::path(n).parent_path());
      WriteFile(n, n);
    }
  }

  TempDir dir_;
  std::filesystem::path old_cwd_;
};

// One tree serves all patterns. The expected lists are in byte order of the full path: "." sorts
// before letters, so "sub/.h" precedes "sub/d.txt", and the two-byte name starting with 0xc3 comes
// last.
TEST_F(GlobTest, MatchesElementByElement) {
  Files({"a.txt", "b.txt", ".hidden.txt", "\xc3\xa9.txt", "c.log", "x[1].txt", "sub/d.txt", "sub/deep/e.txt", "sub/.h/f.txt",
         "other/g.txt"});
  struct Case {
    std::string pattern;
    Strings want;
  } cases[] = {
      // "*" matches a leading dot like any other character.
      {"*.txt", {".hidden.txt", "a.txt", "b.txt", "x[1].txt", "\xc3\xa9.txt"}},
      // "?" is one character, also when it takes several bytes.
      {"?.txt", {"a.txt", "b.txt", "\xc3\xa9.txt"}},
      {"[\xc3\xa9].txt", {"\xc3\xa9.txt"}},
      {"[ab].txt", {"a.txt", "b.txt"}},
      {"[!a].txt", {"b.txt", "\xc3\xa9.txt"}},
      {"x[[]1].txt", {"x[1].txt"}},
      {"x\\[1\\].txt", {"x[1].txt"}},
      {"*", {".hidden.txt", "a.txt", "b.txt", "c.log", "other", "sub", "x[1].txt", "\xc3\xa9.txt"}},
      {"sub/*.txt", {"sub/d.txt"}},
      {"*/?.txt", {"other/g.txt", "sub/d.txt"}},
      {"sub/*/*.txt", {"sub/.h/f.txt", "sub/deep/e.txt"}},
      // "**" is any number of levels, none included.
      {"**/*.txt",
       {".hidden.txt", "a.txt", "b.txt", "other/g.txt", "sub/.h/f.txt", "sub/d.txt", "sub/deep/e.txt", "x[1].txt",
        "\xc3\xa9.txt"}},
      {"sub/**/d.txt", {"sub/d.txt"}},
      {"sub/**/e.txt", {"sub/deep/e.txt"}},
      {"sub/**", {"sub", "sub/.h", "sub/.h/f.txt", "sub/d.txt", "sub/deep", "sub/deep/e.txt"}},
      {"**/deep", {"sub/deep"}},
      // Results come in the pattern's cleaned form.
      {"./sub/../*.log", {"c.log"}},
      {"sub//d.t?t", {"sub/d.txt"}},
      {"nothing*", {}},
      {"missing/*.txt", {}},
      {"a.txt/*", {}},
      // A trailing separator (or "/.") matches folders only.
      {"sub/*/", {"sub/.h", "sub/deep"}},
      {"sub/*/.", {"sub/.h", "sub/deep"}},
      {"*/", {"other", "sub"}},
      {"sub/d.t?t/", {}},
      {"sub/**/", {"sub", "sub/.h", "sub/deep"}},
  };
  // The result is tested before it is dereferenced. No match, a missing folder and a file used as
  // a folder all count as success with an empty list, so an error here means a pattern was
  // misread.
  for (const auto& c : cases) {
    auto got = Glob(c.pattern);
    ASSERT_TRUE(got) << c.pattern << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.pattern;
  }

  // An absolute pattern gives absolute results: the folder part is kept in front of the matched
  // name, although the working directory is that same folder.
  auto abs = Glob(dir_.path() + "/*.log");
  ASSERT_TRUE(abs);
  EXPECT_EQ(*abs, Strings{dir_.path() + "/c.log"});
}

TEST_F(GlobTest, MalformedPatternsAreErrors) {
  // A "]" directly after the opening bracket is a member of the set, so "[]" is still open while
  // "[]]" is complete. The last entry names a folder that does not exist and must fail all the
  // same: syntax is judged whatever the disk holds.
  for (std::string pattern : {"x[", "[a", "[!", "[]", "a\\", "sub/[/x", "[[:alpha:]", "nothere/[*.txt"}) {
    auto got = Glob(pattern);
    ASSERT_FALSE(got) << pattern;
    EXPECT_EQ(got.error().message, "syntax error in pattern") << pattern;
  }
  // The folder is empty in this test, so these show that a well-formed pattern without matches
  // succeeds. "[[:alpha:]]" needs both closing brackets, the first one ending the named class.
  for (std::string pattern : {"[]]", "[[:alpha:]].txt", "[a-c]"}) EXPECT_TRUE(Glob(pattern)) << pattern;
}

TEST_F(GlobTest, DoubleStarDoesNotEnterLinkedFolders) {
  Files({"sub/a.txt"});
  // The link leads back to the scratch folder itself. If "**" followed it, sub/a.txt would turn up
  // again as sub/loop/sub/a.txt and so on; the link is listed as an entry but not entered.
  ASSERT_EQ(::symlink("..", "sub/loop"), 0);
  auto got = Glob("**/*.txt");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Strings{"sub/a.txt"});
  auto all = Glob("**");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (Strings{"sub", "sub/a.txt", "sub/loop"}));
}

TEST_F(GlobTest, UnreadableFoldersArePassedOver) {
  Files({"open/a.txt", "locked/b.txt", "c.txt"});
  // Mode 0700 shuts out users other than the owner, which is why the search runs without
  // privileges: root would read the folder regardless. The expected output lacks locked/b.txt and
  // reports no error.
  ASSERT_EQ(::chmod("locked", 0700), 0);
  std::string base = dir_.path();
  auto out = RunUnprivileged([&] {
    auto got = Glob(base + "/**/*.txt");
    if (!got) return got.error().message;
    std::string r;
    // Cuts off the base folder and its separator, so the comparison does not depend on where the
    // scratch folder lies.
    for (const auto& p : *got) r += p.substr(base.size() + 1) + "\n";
    return r;
  });
  if (!out) GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(*out, "c.txt\nopen/a.txt\n");
}

TEST(ValidatePattern, RefusesClimbingOut) {
  for (std::string ok : {"*.txt", "sub/../*.txt", "a/b/../../*.txt", "/tmp/../*.txt", "x..y/*"}) {
    EXPECT_TRUE(validatePattern(ok)) << ok;
  }
  // The test reads characters: a cleaned pattern that starts with "..", or
  // has "/.." anywhere, is refused.
  for (std::string bad : {"../x/*.txt", "..", "a/../../*.txt", "..foo/*", "a/..b/*", "./../*"}) {
    auto s = validatePattern(bad);
    ASSERT_FALSE(s) << bad;
    // The message quotes the pattern as the caller gave it, not its cleaned form.
    EXPECT_EQ(s.error().message, "path traversal not allowed in pattern: " + bad);
  }
}

TEST_F(GlobTest, ExpandKeepsRegularFilesAndWarnsAboutTheRest) {
  // "dir.txt/inner" creates a folder whose own name matches "*.txt", to show that the kind of
  // entry decides and not the name.
  Files({"b.txt", "a.txt", "dir.txt/inner"});
  // The link points to a regular file that also matches. Following it would take a.txt twice under
  // two names, so it is skipped with a warning.
  ASSERT_EQ(::symlink("a.txt", "link.txt"), 0);
  ASSERT_EQ(::mkfifo("pipe.txt", 0644), 0);

  auto got = ExpandWithWarnings("*.txt");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Files, (Strings{"a.txt", "b.txt"}));
  // The folder is skipped without a word.
  EXPECT_EQ(got->Warnings, (Strings{"link.txt: skipped (symbolic link)", "pipe.txt: skipped (not a regular file)"}));

  // A pattern ending in a separator names folders, which are skipped: the
  // file inside is not taken.
  for (const char* folders : {"*.txt/", "dir.*/", "dir.txt/."}) {
    auto dirs = ExpandWithWarnings(folders);
    ASSERT_TRUE(dirs) << folders;
    EXPECT_EQ(dirs->Files, Strings{}) << folders;
    EXPECT_EQ(dirs->Warnings, Strings{}) << folders;
  }

  // A pattern without matches is neither an error nor a warning; a caller that needs at least one
  // file has to test for the empty list itself.
  auto none = ExpandWithWarnings("*.none");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Files.empty());
  EXPECT_TRUE(none->Warnings.empty());

  auto bad = ExpandWithWarnings("../*.txt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "path traversal not allowed in pattern: ../*.txt");
  auto malformed = ExpandWithWarnings("a[");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message, "syntax error in pattern");
}

TEST_F(GlobTest, ExpandWarnsWhenAMatchCannotBeExamined) {
  // Names can be listed but not examined in a folder without search rights.
  Files({"locked/f.txt"});
  // Mode 0744 leaves other users read but not search permission: the name f.txt can be listed, yet
  // looking at the file fails. The match then becomes a warning instead of failing the whole
  // expansion.
  ASSERT_EQ(::chmod("locked", 0744), 0);
  std::string base = dir_.path();
  auto out = RunUnprivileged([&] {
    auto got = ExpandWithWarnings(base + "/locked/*");
    if (!got) return got.error().message;
    std::string r;
    for (const auto& w : got->Warnings) r += w + "\n";
    // The file count follows the warnings in one string, so a single comparison proves both the
    // warning and that no file was taken.
    return r + std::to_string(got->Files.size());
  });
  if (!out) GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(*out, base + "/locked/f.txt: permission denied\n0");
}

TEST(IsGlobPatternTest, LooksForWildcardCharacters) {
  // Detection looks for "*", "?" or "[" and does not check syntax: a lone "[" counts as a pattern
  // even though parsing it would fail. A backslash or braces alone do not count.
  for (std::string p : {"*.txt", "a?", "x[1]", "["}) EXPECT_TRUE(IsGlobPattern(p)) << p;
  for (std::string p : {"a.txt", "dir/b", "", "a\\b", "{a,b}"}) EXPECT_FALSE(IsGlobPattern(p)) << p;
}

TEST(PathPatternTest, MatchesPathsInsideAFolder) {
  struct Case {
    const char* pattern;
    const char* path;
    bool folder;
    bool match;
  };
  const Case cases[] = {
      {"*.log", "a.log", false, true},            // no "/": any depth
      {"*.log", "x/y/a.log", false, true},
      {"*.log", "x/a.log/b", false, false},        // the last name only
      {"docs/*.txt", "docs/a.txt", false, true},   // with "/": from the top
      {"docs/*.txt", "x/docs/a.txt", false, false},
      {"docs/*", "docs/sub/a.txt", false, false},  // "*" stays within one name
      {"docs/**", "docs/sub/a.txt", false, true},  // "**" crosses folders
      {"docs/**/a.txt", "docs/a.txt", false, true},
      {"**/cache", "a/b/cache", true, true},
      {"cache/", "a/cache", true, true},           // a trailing "/": folders only
      {"cache/", "a/cache", false, false},
      {"?.txt", "\xc3\xa9.txt", false, true},     // "?" is one character
      {"[ab]c", "bc", false, true},
      {".*", "x/.hidden", false, true},            // a leading dot like any other
      {"a\\*", "a*", false, true},                // an escaped wildcard is itself
      {"a\\*", "ab", false, false},
  };
  for (const Case& c : cases) {
    auto p = PathPattern::Parse(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->Matches(c.path, c.folder), c.match) << c.pattern << " ~ " << c.path;
  }
  // Besides broken syntax, patterns that are empty or consist only of "/" or "./" are refused,
  // since they hold no name to match.
  for (const char* bad : {"a[", "x\\", "", "/", "./"}) EXPECT_FALSE(PathPattern::Parse(bad)) << bad;
  EXPECT_EQ(PathPattern::Parse("a[").error().message, "syntax error in pattern");
}

TEST(PathPatternTest, MatchesWithinTakesWhatAChosenFolderHolds) {
  // One pattern is anchored by its inner "/" and limited to folders by the trailing one; the other
  // matches a last name at any depth.
  std::vector<PathPattern> chosen = {*PathPattern::Parse("data/docs/"), *PathPattern::Parse("*.txt")};
  struct Case {
    const char* path;
    bool folder;
    bool within;
  } cases[] = {
      {"data/docs", true, true},         {"data/docs/a/b.bin", false, true}, {"data/docsx/b.bin", false, false},
      {"data/docs", false, false},       {"notes/x.txt", false, true},       {"notes/x.txt/inner", false, true},
      {"data", true, false},
  };
  // A path is within when it matches itself or lies below something that matches.
  // "notes/x.txt/inner" is taken through its parent, whereas "data/docsx/b.bin" is not, because
  // whole names are compared and not leading characters. "data" merely contains a chosen folder
  // and stays out.
  for (const Case& c : cases) EXPECT_EQ(MatchesWithin(chosen, c.path, c.folder), c.within) << c.path;
}

}  // namespace
}  // namespace vaulton::fileglob
