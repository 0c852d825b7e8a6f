// Colour and the live progress line follow the streams they are written to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/process.hpp"

namespace vaulton::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

bool HasColour(std::string s) {
  // "\r\033[K" is the line's own erase, not colour.
  for (size_t at; (at = s.find("\033[K")) != std::string::npos;) s.erase(at, 3);
  return s.find('\033') != std::string::npos;
}

// A decrypt batch of two files that fail at once: the display runs over
// both, then the result lines follow.
TEST(Colour, ProgressLineOnlyOnATerminalOrWhereForced) {
  TempDir dir;
  WriteFile(dir / "a.vtn", "short");
  WriteFile(dir / "b.vtn", "short");
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    bool pty;
    bool line, colour;
  } cases[] = {
      {"pipe, as from cron", {}, {"CLICOLOR_FORCE"}, false, false, false},
      {"pipe, forced", {}, {}, false, true, true},
      {"forced, NO_COLOR: the line without colour", {{"NO_COLOR", "1"}}, {}, false, true, false},
      {"terminal", {}, {"CLICOLOR_FORCE"}, true, true, true},
      {"terminal, NO_COLOR", {{"NO_COLOR", "x"}}, {"CLICOLOR_FORCE"}, true, true, false},
      {"terminal, CLICOLOR_FORCE=0 changes nothing", {{"CLICOLOR_FORCE", "0"}}, {}, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions opts;
    opts.cwd = dir.path();
    opts.env = c.env;
    opts.unset_env = c.unset;
    opts.pty = c.pty;
    RunResult r = RunVaulton({"decrypt", "a.vtn", "b.vtn", "-P", "password", "-k"}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("a.vtn"));
    if (c.line) {
      EXPECT_THAT(r.err, HasSubstr("\r\033[K"));
      EXPECT_THAT(r.err, HasSubstr("] 2/2 "));
    } else {
      EXPECT_THAT(r.err, Not(HasSubstr("\r")));
      EXPECT_THAT(r.err, Not(HasSubstr("2/2")));
    }
    EXPECT_EQ(HasColour(r.err), c.colour) << r.err;
  }
}

// The everyday script: sums written to a file, read back by the checker.
TEST(Colour, HashIntoAFileIsReadBySha256sum) {
  TempDir dir;
  WriteFile(dir / "t.txt", "some text\n");
  RunOptions opts;
  opts.cwd = dir.path();
  opts.unset_env = {"CLICOLOR_FORCE"};
  opts.stdout_path = dir / "sums";
  RunResult r = RunVaulton({"hash", "t.txt"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  RunOptions check;
  check.cwd = dir.path();
  RunResult ok = RunProgram({"/usr/bin/sha256sum", "-c", "sums"}, check);
  EXPECT_EQ(ok.status, 0) << ReadFile(dir / "sums") << ok.err;
  EXPECT_EQ(ok.out, "t.txt: OK\n");
}

}  // namespace
}  // namespace vaulton::testing
