#include "progress/progress.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "base/activity.hpp"
#include "format/format.hpp"
#include "support/fs.hpp"

namespace vaulton::progress {
namespace {

// The byte part shows at once here, not after a second of work.
[[maybe_unused]] const bool kShowBytesAtOnce = [] {
  ::setenv("VAULTON_TEST_PROGRESS_DELAY_MS", "0", 1);
  return true;
}();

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

TEST(RenderBytes, DoneTotalRateAndTimeLeft) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const struct {
    uint64_t done, total;
    double rate;
    std::string out;
  } cases[] = {
      {0, 0, 0, "0 B"},
      {512, 0, 2048, "512 B  2.0 KiB/s"},                                      // no total: no time left
      {10 * kMiB, 1024 * kMiB, 0, "10.0 MiB / 1.0 GiB"},                      // no rate yet
      {10 * kMiB, 1024 * kMiB, 100.0 * kMiB, "10.0 MiB / 1.0 GiB  100.0 MiB/s  0:10 left"},
      {0, 1024 * kMiB, 100.0 * 1024, "0 B / 1.0 GiB  100.0 KiB/s  2:54:46 left"},  // over an hour
      {0, kMiB * kMiB, 1, "0 B / 1.0 TiB  1 B/s"},                            // too far off to say
      {1024 * kMiB, 1024 * kMiB, 5.0 * kMiB, "1.0 GiB / 1.0 GiB  5.0 MiB/s  0:00 left"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderBytes(c.done, c.total, c.rate), c.out) << c.out;
}

// The bytes of a batch: every file before the current one counts as done,
// however much of it was read (a file that failed part-way), and the part
// follows the bar, which keeps its form.
TEST(Bar, OverFilesShowsTheBatchBytesAfterTheBar) {
  testing::TempDir d;
  format::Use(kTerminal);
  ::testing::internal::CaptureStderr();
  Bar bar = Bar::New(std::vector<uint64_t>{1000, 3000}, "Encrypting");
  bar.Update(Name(d / "a.bin"));
  EXPECT_EQ(VisibleLine(::testing::internal::GetCapturedStderr()),
            "[===============>              ] 1/2 a.bin  0 B / 3.9 KiB");
  activity::Progress(400);
  ::testing::internal::CaptureStderr();
  bar.Update(Name(d / "b.bin"));
  EXPECT_EQ(VisibleLine(::testing::internal::GetCapturedStderr()),
            "[==============================] 2/2 b.bin  1000 B / 3.9 KiB");
  ::testing::internal::CaptureStderr();
  bar.Finish();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\r\033[K");
}

// Work outside a batch: the part alone, erased at the end; a message printed
// meanwhile finds a clean line. Nothing at all off a terminal.
TEST(Live, ShowsTheBytesAloneAndLeavesACleanLine) {
  format::Use(kTerminal);
  ::testing::internal::CaptureStderr();
  {
    Live live(2048);
    activity::Progress(0);
    ClearLine();
  }
  std::string drawn = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(drawn.starts_with("\r\033[K0 B / 2.0 KiB")) << drawn;
  EXPECT_EQ(VisibleLine(drawn), "");
  ::testing::internal::CaptureStderr();
  ClearLine();  // no display runs: nothing to erase
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  format::Use({.colourOut = true, .colourErr = false, .liveErr = false});
  ::testing::internal::CaptureStderr();
  {
    Live live(2048);
    activity::Progress(1024);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace vaulton::progress
