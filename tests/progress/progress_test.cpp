#include "progress/progress.hpp"

#include <gtest/gtest.h>

#include "format/format.hpp"

#include <string>

namespace vaulton::progress {
namespace {

// What a terminal line shows after `bytes`: "\r" returns to the start,
// "\033[K" erases to the end, other escape sequences take no room.
std::string VisibleLine(const std::string& bytes) {
  std::string line;
  size_t col = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\r') {
      col = 0;
    } else if (c == '\033' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      size_t j = i + 2;
      while (j < bytes.size() && !(bytes[j] >= '@' && bytes[j] <= '~')) ++j;
      if (j < bytes.size() && bytes[j] == 'K') line.resize(col);
      i = j;
    } else {
      if (col < line.size()) line[col] = c;
      else line += c;
      ++col;
    }
  }
  return line;
}

TEST(Truncate, CutsByCodePoints) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"report.pdf", "report.pdf"},
      {"abcdefghijklmnopqrst", "abcdefghijklmnopqrst"},            // 20: whole
      {"abcdefghijklmnopqrstu", "abcdefghijklmnopq..."},           // 21: 17 and "..."
      // 20 and 21 two-byte characters: counted and cut as characters.
      {[] { std::string s; for (int i = 0; i < 20; ++i) s += "é"; return s; }(),
       [] { std::string s; for (int i = 0; i < 20; ++i) s += "é"; return s; }()},
      {[] { std::string s; for (int i = 0; i < 21; ++i) s += "日"; return s; }(),
       [] { std::string s; for (int i = 0; i < 17; ++i) s += "日"; return s + "..."; }()},
      // An invalid byte counts as one character and is never split further.
      {std::string("\xff") + "bcdefghijklmnopqrstu", std::string("\xff") + "bcdefghijklmnopq..."},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate(c.in), c.out) << c.in;
}

// Standard error is a file here: each test says how it is to be written.
constexpr format::Streams kTerminal{.colourOut = true, .colourErr = true, .liveErr = true};

TEST(Bar, ShowsBarCountAndBaseNameThenLeavesACleanLine) {
  format::Use(kTerminal);
  ::testing::internal::CaptureStderr();
  Bar bar = Bar::New(3, "Encrypting");
  bar.Update(Name("some/dir/a-very-long-file-name-indeed.txt"));
  std::string during = ::testing::internal::GetCapturedStderr();

  std::string shown = VisibleLine(during);
  EXPECT_EQ(shown, "[==========>                   ] 1/3 a-very-long-file-...");
  EXPECT_EQ(during.find("some/dir"), std::string::npos);
  // Theme colours: the filled part green, the name cyan.
  EXPECT_NE(during.find("\033[32m==========>\033[0m"), std::string::npos);
  EXPECT_NE(during.find("\033[36ma-very-long-file-...\033[0m"), std::string::npos);

  ::testing::internal::CaptureStderr();
  bar.Update(Name("b.txt"));
  bar.Update(Name("c.txt"));
  std::string full = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(VisibleLine(full), "[==============================] 3/3 c.txt");

  ::testing::internal::CaptureStderr();
  bar.Finish();
  std::string after = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(VisibleLine(during + full + after), "");
  EXPECT_EQ(after.find('\n'), std::string::npos);
  EXPECT_EQ(bar.Total(), 3);
}

TEST(Bar, NewShowsTheDescriptionBeforeAnyStep) {
  format::Use(kTerminal);
  ::testing::internal::CaptureStderr();
  Bar bar = Bar::New(2, "Decrypting");
  std::string s = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(VisibleLine(s), "[>                             ] 0/2 Decrypting");
}

// Off a terminal the line is never drawn (a log gets no redraws); on one with
// colour off it is drawn without colour. A name is shown escaped.
TEST(Bar, DrawnOnlyWhereStandardErrorIsATerminal) {
  format::Use({.colourOut = true, .colourErr = false, .liveErr = false});
  ::testing::internal::CaptureStderr();
  Bar bar = Bar::New(2, "Encrypting");
  bar.Update(Name("a.txt"));
  ClearLine();
  bar.Finish();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  format::Use({.colourOut = false, .colourErr = false, .liveErr = true});
  ::testing::internal::CaptureStderr();
  Bar plain = Bar::New(2, "Encrypting");
  plain.Update(Name("dir/x\033[2Jy.txt"));
  std::string drawn = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(VisibleLine(drawn), "[===============>              ] 1/2 \"x\\x1b[2Jy.txt\"");
  std::string rest = drawn;
  for (size_t at; (at = rest.find("\r\033[K")) != std::string::npos;) rest.erase(at, 4);
  EXPECT_EQ(rest.find('\033'), std::string::npos) << drawn;
}

}  // namespace
}  // namespace vaulton::progress
