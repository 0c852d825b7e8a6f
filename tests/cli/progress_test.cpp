// The live byte part of the progress line: bytes done, the total when known,
// the rate and the time left, on a terminal (or where forced) only. The tests
// show it at once (VAULTON_TEST_PROGRESS_DELAY_MS=0) instead of after a second.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "file_cmds.hpp"
#include "format/format.hpp"
#include "progress/progress.hpp"

namespace vaulton::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr size_t kSize = size_t{3} << 20;  // shown as "3.0 MiB"

RunOptions At(const TempDir& d, bool pty, bool forced) {
  RunOptions o;
  o.cwd = d.path();
  o.pty = pty;
  o.env["VAULTON_TEST_PROGRESS_DELAY_MS"] = "0";
  o.env["VAULTON_KEY"] = kPassword;
  o.keep_vaulton_key = true;
  if (!forced) o.unset_env.push_back("CLICOLOR_FORCE");
  return o;
}

// A file, a folder and a pipe: the byte part follows the batch bar or
// stands alone, and leaves a clean line; off a terminal nothing is drawn.
TEST(ProgressBytes, ShownOnATerminalOrWhereForcedAndNowhereElse) {
  TempDir d;
  WriteFile(d / "a.bin", Pattern(kSize, 3));
  std::filesystem::create_directory(d / "box");
  WriteFile(d / "box/in.bin", Pattern(kSize, 4));
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool pipeIn;  // the file's bytes on standard input
    bool pty, forced;
    std::string shown;  // empty: nothing drawn at all
  } cases[] = {
      {"file batch on a terminal", {"encrypt", "a.bin", "-k", "--kdf", "pbkdf2"}, false, true, false,
       "a.bin\033[0m  0 B / 3.0 MiB"},
      {"file batch, forced", {"encrypt", "a.bin", "-k", "--kdf", "pbkdf2"}, false, false, true,
       "a.bin\033[0m  0 B / 3.0 MiB"},
      {"file batch into a pipe, as from cron", {"encrypt", "a.bin", "-k", "--kdf", "pbkdf2"}, false, false, false, ""},
      {"folder on a terminal, against what it holds", {"encrypt", "--folder", "box", "-k", "--kdf", "pbkdf2"}, false,
       true, false, "\r\033[K0 B / 3.0 MiB"},
      {"pipe, forced: no total", {"encrypt", "--pipe", "--kdf", "pbkdf2"}, true, false, true, "\r\033[K0 B"},
      {"pipe, as from cron", {"encrypt", "--pipe", "--kdf", "pbkdf2"}, true, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* out : {"a.vtn", "box.tar.vtn"}) std::remove((d / out).c_str());
    RunOptions o = At(d, c.pty, c.forced);
    if (c.pipeIn) {
      o.stdin_data = Pattern(kSize, 3);
      o.stdout_path = d / "piped.vtn";
    }
    RunResult r = RunVaulton(c.args, o);
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.shown.empty()) {
      EXPECT_THAT(r.err, Not(HasSubstr("\r")));
      EXPECT_THAT(r.err, Not(HasSubstr(" B")));
      continue;
    }
    EXPECT_THAT(r.err, HasSubstr(c.shown));
    // The line is erased before anything else is printed, and at the end.
    EXPECT_EQ(Text(r.err), "");
    EXPECT_THAT(r.err, EndsWith("\r\033[K"));
  }
}

// A folder's total counts only what goes into the archive, and an
// extraction, which reads the container twice, names each pass and counts
// it alone.
TEST(ProgressBytes, FolderWorkCountsWhatIsArchivedAndNamesTheTwoPassesOfAnExtraction) {
  TempDir d;
  std::filesystem::create_directories(d / "box/skipped");
  WriteFile(d / "box/in.bin", Pattern(kSize, 4));
  WriteFile(d / "box/skipped/out.bin", Pattern(kSize, 5));
  ASSERT_EQ(::link((d / "box/in.bin").c_str(), (d / "box/again.bin").c_str()), 0);
  RunResult enc =
      RunVaulton({"encrypt", "--folder", "box", "--exclude", "skipped", "--kdf", "pbkdf2"}, At(d, false, true));
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_THAT(enc.err, HasSubstr("\r\033[K0 B / 3.0 MiB"));
  EXPECT_THAT(enc.err, Not(HasSubstr(" / 6.0 MiB")));
  // Encryption is announced as it starts, before the archive is done.
  EXPECT_THAT(Text(enc.out),
              HasSubstr("Creating tar archive from folder: box\nEncrypting archive...\nArchive created: "));

  std::filesystem::rename(d / "box", d / "box.kept");
  RunResult dec = RunVaulton({"decrypt", "-x", "-k", "box.tar.vtn"}, At(d, false, true));
  ASSERT_EQ(dec.status, 0) << dec.err;
  const std::string container = progress::HumanSize(std::filesystem::file_size(d / "box.tar.vtn"));
  EXPECT_THAT(dec.err, HasSubstr("checking  0 B / " + container));
  EXPECT_THAT(dec.err, HasSubstr("extracting  0 B / " + container));
  EXPECT_LT(dec.err.find("checking"), dec.err.find("extracting"));
  EXPECT_EQ(Text(dec.err), "");
}

// An allocation that fails on the progress line's thread, which catches
// nothing, ends the run as one on the main thread does: the banner, status
// 1. Standard input never ends (its writer stays), so the run is still
// reading when the thread starts.
TEST(ProgressBytes, AllocationFailureOnItsThreadEndsTheRun) {
  TempDir d;
  const std::string fifo = d / "in.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  RunOptions o = At(d, /*pty=*/false, /*forced=*/true);
  o.env["VAULTON_TEST_FAIL_ALLOC"] = "progress";
  o.stdin_path = fifo;
  o.stdout_path = d / "piped.vtn";
  RunResult r = RunVaulton({"encrypt", "--pipe", "--kdf", "pbkdf2"}, o);
  ::close(writer);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(StripAnsi(r.err), HasSubstr("ERROR: out of memory\n"));
  EXPECT_EQ(Count(r.err, "ERROR"), 1u) << r.err;
}

// Standard input that is a file has a known total; a failure erases the
// line before its banner.
TEST(ProgressBytes, PipeFromAFileShowsTheTotalAndAFailureStandsOnItsOwnLine) {
  TempDir d;
  RunOptions seal = At(d, false, true);
  seal.stdin_data = Pattern(kSize, 5);
  seal.stdout_path = d / "c.vtn";
  ASSERT_EQ(RunVaulton({"encrypt", "--pipe", "--kdf", "pbkdf2"}, seal).status, 0);

  RunOptions open = At(d, false, true);
  open.stdin_path = d / "c.vtn";
  open.stdout_path = d / "plain";
  RunResult ok = RunVaulton({"decrypt", "--pipe"}, open);
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_THAT(ok.err, HasSubstr("\r\033[K0 B / 3.0 MiB"));
  EXPECT_EQ(Text(ok.err), "");
  EXPECT_EQ(ReadFile(d / "plain"), Pattern(kSize, 5));

  open.env["VAULTON_KEY"] = "not the password";
  RunResult bad = RunVaulton({"decrypt", "--pipe"}, open);
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("\r\033[K0 B / 3.0 MiB"));
  EXPECT_THAT(bad.err, EndsWith("\r\033[K" + format::ErrorLine("decryption failed (wrong password or tampered file)")));
}

}  // namespace
}  // namespace vaulton::testing
