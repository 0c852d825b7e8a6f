#include "format/format.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vaulton::format {
namespace {

struct WriterCase {
  const char* name;
  std::function<void()> write;
  bool toStderr;
  std::string bytes;
};

// Every writer, byte for byte, on the stream it belongs to, as on a terminal
// (the streams are redirected to files here: the decision is forced).
TEST(LineWriters, WriteExactBytesToTheirStream) {
  Use({.colourOut = true, .colourErr = true, .liveErr = true});
  const WriterCase cases[] = {
      {"success", [] { Success("Encrypted a.txt to a.vtn [argon2id]"); }, false,
       "\033[32m\033[1m✓ Encrypted a.txt to a.vtn [argon2id]\033[0m\n"},
      {"empty success", [] { Success(""); }, false, "\033[32m\033[1m✓ \033[0m\n"},
      {"info", [] { Info("Kept original"); }, false, "\033[90mKept original\033[0m\n"},
      {"hash", [] { Hash("SHA256", Name("dir/a b.txt"), "ab01"); }, false,
       "\033[36mSHA256(\033[0mdir/a b.txt\033[36m)\033[0m = \033[32mab01\033[0m\n"},
      {"error", [] { Error("Decryption failed"); }, true,
       "\033[41m\033[37m\033[1mERROR:\033[0m \033[31mDecryption failed\033[0m\n"},
      {"warning", [] { Warning("Password is only 3 characters."); }, true,
       "\033[43m\033[30m\033[1mWARNING:\033[0m \033[33mPassword is only 3 characters.\033[0m\n"},
      // A message that begins with a line feed puts the label at the end of
      // the current line and the text on the next.
      {"error after newline", [] { Error("\nOperation cancelled"); }, true,
       "\033[41m\033[37m\033[1mERROR:\033[0m \033[31m\nOperation cancelled\033[0m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    c.write();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.toStderr ? err : out, c.bytes);
    EXPECT_EQ(c.toStderr ? out : err, "");
  }
}

// Each stream is coloured on its own terms; the text stays the same.
TEST(LineWriters, ColourFollowsEachStream) {
  Use({.colourOut = false, .colourErr = true, .liveErr = true});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Success("done");
  Hash("SHA256", Name("a.txt"), "ab01");
  Warning("careful");
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "✓ done\nSHA256(a.txt) = ab01\n");
  EXPECT_EQ(err, "\033[43m\033[30m\033[1mWARNING:\033[0m \033[33mcareful\033[0m\n");

  Use({.colourOut = true, .colourErr = false, .liveErr = false});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Info("kept");
  Error("\nOperation cancelled");
  out = ::testing::internal::GetCapturedStdout();
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "\033[90mkept\033[0m\n");
  EXPECT_EQ(err, "ERROR: \nOperation cancelled\n");
}

TEST(LineWriters, DecisionFromEnvironmentAndTerminals) {
  const struct {
    const char* name;
    const char* noColor;
    const char* force;
    bool outTty, errTty;
    Streams want;
  } cases[] = {
      {"both terminals", nullptr, nullptr, true, true, {true, true, true, true}},
      {"stdout to a file", nullptr, nullptr, false, true, {false, true, true, false}},
      {"stderr to a log", nullptr, nullptr, true, false, {true, false, false, true}},
      {"cron: neither", nullptr, nullptr, false, false, {false, false, false, false}},
      // Names stay escaped on a terminal without colour too.
      {"NO_COLOR on terminals: the line stays", "1", nullptr, true, true, {false, false, true, true}},
      {"empty NO_COLOR counts as unset", "", nullptr, true, true, {true, true, true, true}},
      {"CLICOLOR_FORCE into pipes", nullptr, "1", false, false, {true, true, true, true}},
      {"CLICOLOR_FORCE=0 forces nothing", nullptr, "0", false, false, {false, false, false, false}},
      {"NO_COLOR wins over CLICOLOR_FORCE", "yes", "1", false, false, {false, false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Streams got = Decide(c.noColor, c.force, c.outTty, c.errTty);
    EXPECT_EQ(got.colourOut, c.want.colourOut);
    EXPECT_EQ(got.colourErr, c.want.colourErr);
    EXPECT_EQ(got.liveErr, c.want.liveErr);
    EXPECT_EQ(got.terminalOut, c.want.terminalOut);
  }
}

// The name as the coreutils checkers write it: a backslash or a line feed
// makes the line start with "\"; anything else a terminal would act on is
// quoted instead (no checker reads it, but it never reaches the screen raw).
TEST(LineWriters, HashLineNamesAsTheCheckersWriteThem) {
  const struct {
    std::string raw, line;
  } cases[] = {
      {"plain name.txt", "SHA256(plain name.txt) = ab\n"},
      {"a\\b", "\\SHA256(a\\\\b) = ab\n"},
      {"c\nd", "\\SHA256(c\\nd) = ab\n"},
      {"e\033]0;x\af", "SHA256(\"e\\x1b]0;x\\af\") = ab\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(HashLine("SHA256", Name(c.raw), "ab", false), c.line) << c.raw;
  EXPECT_EQ(HashLine("SHA256", Name("c\nd"), "ab", true),
            "\\\033[36mSHA256(\033[0mc\\nd\033[36m)\033[0m = \033[32mab\033[0m\n");
}

// Hostile names in hash lines and check results: off a terminal exactly as
// the coreutils checkers write them (the hash line escapes a name holding
// "\", a line feed or a carriage return; the result line one holding a
// line feed; every other byte raw); on a terminal nothing raw.
TEST(LineWriters, NamesRawForTheCheckersAndEscapedOnATerminal) {
  const struct {
    std::string raw, fileHash, terminalHash, fileChecked, terminalChecked;
  } cases[] = {
      {"a[1].txt", "SHA256(a[1].txt) = ab\n", "SHA256(a[1].txt) = ab\n", "a[1].txt: OK\n", "a[1].txt: OK\n"},
      {"t\tb", "SHA256(t\tb) = ab\n", "SHA256(\"t\\tb\") = ab\n", "t\tb: OK\n", "\"t\\tb\": OK\n"},
      {"c\rr", "\\SHA256(c\\rr) = ab\n", "\\SHA256(c\\rr) = ab\n", "c\rr: OK\n", "\"c\\rr\": OK\n"},
      {"n\nl", "\\SHA256(n\\nl) = ab\n", "\\SHA256(n\\nl) = ab\n", "\\n\\nl: OK\n", "\\n\\nl: OK\n"},
      {"b\\s", "\\SHA256(b\\\\s) = ab\n", "\\SHA256(b\\\\s) = ab\n", "b\\s: OK\n", "b\\s: OK\n"},
      {"m\\x\ry\nz", "\\SHA256(m\\\\x\\ry\\nz) = ab\n", "\\SHA256(m\\\\x\\ry\\nz) = ab\n",
       "\\m\\\\x\\ry\\nz: OK\n", "\\m\\\\x\\ry\\nz: OK\n"},
      {"e\033[31m", "SHA256(e\033[31m) = ab\n", "SHA256(\"e\\x1b[31m\") = ab\n", "e\033[31m: OK\n",
       "\"e\\x1b[31m\": OK\n"},
      {"u\xff", "SHA256(u\xff) = ab\n", "SHA256(\"u\\xff\") = ab\n", "u\xff: OK\n", "\"u\\xff\": OK\n"},
      {"\xc3\xa9t\xc3\xa9", "SHA256(\xc3\xa9t\xc3\xa9) = ab\n", "SHA256(\xc3\xa9t\xc3\xa9) = ab\n",
       "\xc3\xa9t\xc3\xa9: OK\n", "\xc3\xa9t\xc3\xa9: OK\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.raw));
    EXPECT_EQ(HashLine("SHA256", Name(c.raw), "ab", false, false), c.fileHash);
    EXPECT_EQ(HashLine("SHA256", Name(c.raw), "ab", false, true), c.terminalHash);
    EXPECT_EQ(CheckedLine(Name(c.raw), Verdict::kOk, false, false), c.fileChecked);
    EXPECT_EQ(CheckedLine(Name(c.raw), Verdict::kOk, false, true), c.terminalChecked);
  }
  EXPECT_EQ(CheckedLine(Name("a"), Verdict::kFailed, false, false), "a: FAILED\n");
  EXPECT_EQ(CheckedLine(Name("a"), Verdict::kUnreadable, false, false), "a: FAILED open or read\n");
  // Colour marks the verdict only.
  EXPECT_EQ(CheckedLine(Name("n\nl"), Verdict::kOk, true, true), "\\n\\nl: \033[32mOK\033[0m\n");
  EXPECT_EQ(CheckedLine(Name("a"), Verdict::kFailed, true, true), "a: \033[31mFAILED\033[0m\n");
}

}  // namespace
}  // namespace vaulton::format
