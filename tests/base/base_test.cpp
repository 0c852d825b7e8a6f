/*
 * Compares the exact text returned by the path, name-quoting and error helpers. The tests share no
 * state and create no files: paths are plain strings, and the errno is passed in as an argument.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/path.hpp"

namespace vaulton {
namespace {

TEST(Path, CleanJoinDirBase) {
  struct Case { const char* in; const char* clean; };
  // In "a//b/./c/.." the empty and "." parts drop out and ".." cancels c, leaving a/b. A leading
  // ".." survives in a relative path but vanishes at the root.
  for (auto c : {Case{"", "."}, Case{"a//b/./c/..", "a/b"}, Case{"../../x", "../../x"}, Case{"/../a", "/a"},
                 Case{"a/..", "."}, Case{"./notes.vtn", "notes.vtn"}, Case{"a/b/", "a/b"}, Case{"/", "/"}}) {
    EXPECT_EQ(path::Clean(c.in), c.clean) << c.in;
  }
  EXPECT_EQ(path::Join(".", "notes.vtn"), "notes.vtn");
  EXPECT_EQ(path::Join("a/b", "../c"), "a/c");
  EXPECT_EQ(path::Dir("notes.txt"), ".");
  EXPECT_EQ(path::Dir("/x/y.txt"), "/x");
  EXPECT_EQ(path::Base("a/b/"), "b");
  EXPECT_EQ(path::Base(""), ".");
}

TEST(Path, Rel) {
  struct Case { const char* base; const char* targ; const char* want; };
  for (auto c : {Case{"/a", "/a/b/c", "b/c"}, Case{"/a/b", "/a/c", "../c"}, Case{"a", "a", "."},
                 Case{"/a/b/c", "/a", "../.."}, Case{".", "x/y", "x/y"}}) {
    auto r = path::Rel(c.base, c.targ);
    ASSERT_TRUE(r) << c.base << " " << c.targ;
    EXPECT_EQ(*r, c.want);
  }
  // No relative answer exists here: one path is absolute and the other is not, or getting back
  // down from "../a" would need the current folder's name.
  EXPECT_FALSE(path::Rel("/a", "b"));
  EXPECT_FALSE(path::Rel("../a", "b"));
}

TEST(ShowName, QuotesOnlyNamesThatCouldActOnTheTerminal) {
  struct Case {
    std::string name, shown;
  };
  const Case cases[] = {
      {"notes.txt", "notes.txt"},
      {"with space \"quoted\" back\\slash.txt", "with space \"quoted\" back\\slash.txt"},
      {"caf\xc3\xa9 \xe2\x9c\x93.txt", "caf\xc3\xa9 \xe2\x9c\x93.txt"},
      {"\x1b]0;owned\x07.txt", "\"\\x1b]0;owned\\a.txt\""},
      {"a\rb\nc", "\"a\\rb\\nc\""},
      {"del\x7f", "\"del\\x7f\""},
      {"c1\xc2\x9b", "\"c1\\u009b\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const Case& c : cases) EXPECT_EQ(ShowName(c.name), c.shown) << c.shown;
}

TEST(Quote, GoStyle) {
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("x\n\t"), "\"x\\n\\t\"");
  EXPECT_EQ(Quote(std::string("\x01\xff", 2)), "\"\\x01\\xff\"");
  // Unlike ShowName, Quote adds the quotes even when nothing needs escaping.
  EXPECT_EQ(Quote("é✓"), "\"é✓\"");
}

TEST(ErrorHelpers, WrapKeepsIdentity) {
  Error cause = SysError("lstat", "a.txt", ENOENT);
  EXPECT_EQ(cause.message, "lstat a.txt: no such file or directory");
  Error w = Wrap("failed to access input file", cause);
  EXPECT_EQ(w.message, "failed to access input file: lstat a.txt: no such file or directory");
  // The code and errnum must survive the added prefix, so callers can still test for ENOENT.
  EXPECT_EQ(w.code, Code::kSystem);
  EXPECT_EQ(w.errnum, ENOENT);
}

}  // namespace
}  // namespace vaulton
