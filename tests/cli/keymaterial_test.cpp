/*
 * Checks how key material is put together from a keyfile and a password, calling the functions
 * directly except for one test that runs the whole command. Two scoped helpers swap process-wide
 * state, standard input and the VAULTON_KEY variable, so a case sees just the sources it sets up.
 * The password tests cover which source wins and the length limit, the keyfile tests which kinds
 * of file are refused and with what message, and the last ones the joining of both parts and the
 * warning for short passwords.
 */
#include "cli/app/keymaterial.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "format/format.hpp"
#include "support/process.hpp"

namespace vaulton::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Built from the byte range, not a C string, so NUL bytes in key material survive the comparison.
std::string Str(const SecretBytes& b) { return std::string(b.begin(), b.end()); }

// Standard input read from a file holding `data` while in scope.
class StdinFrom {
 public:
  // Descriptor 0 itself is replaced, so code reading it directly sees the file. The old one is
  // kept in saved_ for the destructor.
  explicit StdinFrom(const std::string& data) {
    testing::WriteFile(dir_ / "stdin", data);
    saved_ = dup(STDIN_FILENO);
    int fd = open((dir_ / "stdin").c_str(), O_RDONLY);
    dup2(fd, STDIN_FILENO);
    // Descriptor 0 still holds the file open after this close.
    close(fd);
  }
  // Objects nest: a second one saves the first one's file and puts it back when destroyed, as in
  // the key material test below.
  ~StdinFrom() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  // What is still unread.
  std::string Rest() {
    // Reads on from the offset the tested code left behind, so bytes it had read ahead would be
    // missing here. The call uses up what it returns.
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(STDIN_FILENO, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }

 private:
  testing::TempDir dir_;
  int saved_ = -1;
};

class ScopedKeyEnv {
 public:
  // No value removes the variable, while an empty string sets it to empty; the two are separate
  // cases in the password table.
  explicit ScopedKeyEnv(const std::optional<std::string>& value) {
    if (value) setenv("VAULTON_KEY", value->c_str(), 1);
    else unsetenv("VAULTON_KEY");
  }
  ~ScopedKeyEnv() { unsetenv("VAULTON_KEY"); }
};

struct PasswordCase {
  const char* name;
  bool useStdin;
  std::optional<std::string> piped;  // standard input (a file, so not a console)
  std::string flag;
  std::optional<std::string> env;
  // When both this and wantErr are empty, the call must succeed with an empty password.
  std::string want;     // the password, when no error
  std::string wantErr;  // the error message, if any
};

TEST(GetPassword, SourcesOrderAndLimits) {
  const std::string p4096(4096, 'p');
  // The limit counts the password without its line end: 4096 bytes plus CR LF is 4098 bytes of
  // input and passes, while 4097 bytes before the line feed fail. An empty line on standard input
  // is an error, but having no source at all gives an empty password without one.
  const PasswordCase cases[] = {
      {"piped line loses CR LF", true, "secret\r\n", "", std::nullopt, "secret", ""},
      {"piped first line only", true, "one\ntwo\n", "", std::nullopt, "one", ""},
      {"piped without line feed", true, "no end", "", std::nullopt, "no end", ""},
      {"piped blanks are kept", true, " pw \n", "", std::nullopt, " pw ", ""},
      {"piped line end only", true, "\r\n", "", std::nullopt, "", "password cannot be empty"},
      {"piped nothing", true, "", "", std::nullopt, "", "password cannot be empty"},
      {"piped 4096", true, p4096 + "\n", "", std::nullopt, p4096, ""},
      {"piped 4096 CRLF", true, p4096 + "\r\n", "", std::nullopt, p4096, ""},
      {"piped 4097", true, p4096 + "q\n", "", std::nullopt, "", "password exceeds maximum length of 4096 bytes"},
      {"piped 5000 unterminated", true, std::string(5000, 'x'), "", std::nullopt, "", "password exceeds maximum length of 4096 bytes"},
      {"stdin beats flag and env", true, "fromstdin\n", "fromflag", "fromenv", "fromstdin", ""},
      {"flag beats env", false, std::nullopt, "fromflag", "fromenv", "fromflag", ""},
      {"flag 4096", false, std::nullopt, p4096, std::nullopt, p4096, ""},
      {"flag 4097", false, std::nullopt, p4096 + "q", std::nullopt, "", "password exceeds maximum length of 4096 bytes"},
      {"env", false, std::nullopt, "", "fromenv", "fromenv", ""},
      {"env 4097", false, std::nullopt, "", p4096 + "q", "", "password from VAULTON_KEY exceeds maximum length of 4096 bytes"},
      {"env empty", false, std::nullopt, "", "", "", ""},
      {"nothing", false, std::nullopt, "", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StdinFrom in(c.piped.value_or(""));
    ScopedKeyEnv env(c.env);
    auto pw = getPassword(c.useStdin, true, c.flag);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(pw.has_value());
      EXPECT_EQ(pw.error().message, c.wantErr);
    } else {
      ASSERT_TRUE(pw.has_value()) << pw.error().message;
      EXPECT_EQ(Str(*pw), c.want);
    }
  }
}

TEST(GetPassword, PipedLineLeavesTheRestOfStdinUnread) {
  StdinFrom in("pw\nnext\n");
  auto pw = readPasswordFromStdin(false);
  ASSERT_TRUE(pw.has_value());
  EXPECT_EQ(Str(*pw), "pw");
  // Of the 8 bytes piped, just the first 3 may be consumed; a buffered read would swallow the
  // second line too.
  EXPECT_EQ(in.Rest(), "next\n");
}

TEST(ReadKeyfile, ChecksInOrder) {
  testing::TempDir dir;
  // 15 * 1024 * 1024 bytes, and the limit is inclusive: a file of this size is read, one byte more
  // is refused.
  const size_t kLimit = 15728640;
  testing::WriteFile(dir / "empty", "");
  testing::WriteFile(dir / "max", std::string(kLimit, 'k'));
  testing::WriteFile(dir / "over", std::string(kLimit + 1, 'k'));
  testing::WriteFile(dir / "good", "KEYBYTES");
  ASSERT_EQ(symlink((dir / "good").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
  // A FIFO with a writer attached opened at once and read as empty.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // On Linux, opening a FIFO for reading and writing does not wait for another end, whereas
  // opening it just for writing would block here.
  const int writer = open((dir / "fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "KEY", 3), 3);

  auto max = readKeyfile(dir / "max");
  ASSERT_TRUE(max.has_value()) << max.error().message;
  EXPECT_EQ(max->size(), kLimit);

  // The link points to a good keyfile and is still refused. /dev/null has size zero but gets the
  // file type message, so the type is checked before emptiness.
  const struct {
    std::string path, err;
  } failures[] = {
      {dir / "empty", "keyfile is empty"},
      {dir / "over", "keyfile too large: 15728641 bytes (max 15 MB)"},
      {dir / "missing", "failed to access keyfile: lstat " + dir / "missing" + ": no such file or directory"},
      {dir / "link", "keyfile is a symbolic link: " + dir / "link" + " (resolve it first)"},
      {dir / "folder", "keyfile must be a regular file: " + dir / "folder"},
      {dir / "fifo", "keyfile must be a regular file: " + dir / "fifo"},
      {"/dev/null", "keyfile must be a regular file: /dev/null"},
  };
  for (const auto& f : failures) {
    auto r = readKeyfile(f.path);
    ASSERT_FALSE(r.has_value()) << f.path;
    EXPECT_EQ(r.error().message, f.err);
  }
  close(writer);
}

// A FIFO that nobody writes to blocked the command in its open for good; it
// is refused at once.
TEST(ReadKeyfile, FifoWithoutWriterIsRefusedWithoutWaiting) {
  testing::TempDir dir;
  ASSERT_EQ(mkfifo((dir / "key").c_str(), 0600), 0);
  testing::WriteFile(dir / "a.txt", "a");
  testing::RunOptions opts;
  opts.cwd = dir.path();
  opts.timeout = std::chrono::seconds(60);  // only a guard against hanging the suite
  testing::RunResult r = testing::RunVaulton({"encrypt", "--keyfile", "key", "a.txt"}, opts);
  // No signal together with status 1 means the command ended by itself and was not killed at the
  // timeout.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(testing::StripAnsi(r.err), HasSubstr("keyfile must be a regular file: key"));
  EXPECT_EQ(testing::ReadFile(dir / "a.txt"), "a");
}

TEST(GetKeyMaterial, KeyfileThenPasswordConcatenated) {
  testing::TempDir dir;
  // The length is given because the content has a NUL inside, which would otherwise cut it to "K".
  // The line feed must survive too: keyfile bytes are not trimmed as a piped password is.
  testing::WriteFile(dir / "kf", std::string("K\0E\nY", 5));
  // A VAULTON_KEY from the caller's environment would stand in for the empty password flag and
  // lengthen the keyfile-only result.
  ScopedKeyEnv noEnv(std::nullopt);

  auto both = getKeyMaterial(false, false, dir / "kf", "pw");
  ASSERT_TRUE(both.has_value());
  // Five keyfile bytes followed directly by two password bytes, with no separator.
  EXPECT_EQ(Str(*both), std::string("K\0E\nYpw", 7));

  auto keyOnly = getKeyMaterial(false, false, dir / "kf", "");
  ASSERT_TRUE(keyOnly.has_value());
  EXPECT_EQ(Str(*keyOnly), std::string("K\0E\nY", 5));

  auto none = getKeyMaterial(false, false, "", "");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // A keyfile error comes first: the password is not read at all.
  StdinFrom in("pw\n");
  auto bad = getKeyMaterial(true, false, dir / "nope", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message, ::testing::StartsWith("failed to access keyfile: "));
  EXPECT_EQ(in.Rest(), "pw\n");

  // A password error after a good keyfile is passed on.
  StdinFrom empty("\n");
  auto noPw = getKeyMaterial(true, false, dir / "kf", "");
  ASSERT_FALSE(noPw.has_value());
  EXPECT_EQ(noPw.error().message, "password cannot be empty");
}

TEST(WarnWeakPassword, BelowEightBytes) {
  // 7 and 8 sit on either side of the threshold; an empty password is warned about as well, as 0
  // characters.
  for (size_t n : {0u, 1u, 7u, 8u, 20u}) {
    ::testing::internal::CaptureStderr();
    warnWeakPassword(SecretBytes(n, 'x'));
    std::string err = ::testing::internal::GetCapturedStderr();
    if (n < 8) {
      EXPECT_EQ(err, format::WarningLine(fmt::format(
                         "Password is only {} characters. Recommend at least 8 for security.", n)));
    } else {
      EXPECT_EQ(err, "") << n;
    }
  }
}

}  // namespace
}  // namespace vaulton::cli
