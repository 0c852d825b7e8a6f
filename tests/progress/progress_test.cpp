#include "progress/progress.hpp"

#include <gtest/gtest.h>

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

TEST(Bar, ShowsBarCountAndBaseNameThenLeavesACleanLine) {
  ::testing::internal::CaptureStderr();
  Bar bar = Bar::New(3, "Encrypting");
  bar.Update("some/dir/a-very-long-file-name-indeed.txt");
  std::string during = ::testing::internal::GetCapturedStderr();

  std::string shown = VisibleLine(during);
  EXPECT_EQ(shown, "[==========>                   ] 1/3 a-very-long-file-...");
  EXPECT_EQ(during.find("some/dir"), std::string::npos);
  // Theme colours: the filled part green, the name cyan.
  EXPECT_NE(during.find("\033[32m==========>\033[0m"), std::string::npos);
  EXPECT_NE(during.find("\033[36ma-very-long-file-...\033[0m"), std::string::npos);

  ::testing::internal::CaptureStderr();
  bar.Update("b.txt");
  bar.Update("c.txt");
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
  ::testing::internal::CaptureStderr();
  Bar bar = Bar::New(2, "Decrypting");
  std::string s = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(VisibleLine(s), "[>                             ] 0/2 Decrypting");
}

}  // namespace
}  // namespace vaulton::progress
