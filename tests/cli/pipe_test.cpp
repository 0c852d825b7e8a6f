// encrypt --pipe and decrypt --pipe: data through standard input and output.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "file_cmds.hpp"

namespace vaulton::testing {
namespace {

// Runs a shell command, feeding it `in` and giving back its standard output.
std::string Shell(const std::string& command, const std::string& in = "") {
  // The input goes through a file in a temporary folder of its own, not a second pipe, because
  // popen with "r" only carries the command's output back. Callers that list their own folder
  // afterwards therefore never see this file.
  TempDir d;
  WriteFile(d / "in", in);
  std::string out;
  // The / of TempDir binds tighter than +, so this reads as command + " < " + (path). The
  // redirection sits at the end of the line and applies to the last command in it.
  FILE* p = popen((command + " < " + d / "in").c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the shell and returns its wait status, so a command that exits nonzero fails
  // the test here even if the caller only looks at the output.
  EXPECT_EQ(pclose(p), 0) << command;
  return out;
}

// Standard input is taken up by the data, so the password travels in the environment instead.
// Tests that need another password overwrite VAULTON_KEY in the result.
RunOptions Piped(std::string data) {
  RunOptions o;
  o.stdin_data = std::move(data);
  o.env["VAULTON_KEY"] = kPassword;
  o.keep_vaulton_key = true;
  return o;
}

class Pipe : public ::testing::Test {
 protected:
  // A container of more than one streamed piece, sealed through the pipe.
  static const std::string& Sealed() {
    // Sealed once, on the first call, and shared by every later caller in the process; a test that
    // wants to damage it has to work on a copy. The check inside is EXPECT because ASSERT returns
    // void and cannot be used in a lambda that returns a value.
    static const std::string c = [] {
      RunResult r = RunVaulton({"encrypt", "--pipe", "--kdf", "pbkdf2"}, Piped(Pattern(2 * 1024 * 1024 + 333, 5)));
      EXPECT_EQ(r.status, 0) << r.err;
      return r.out;
    }();
    return c;
  }
};

TEST_F(Pipe, TarStreamRoundTripGivesTheSameTree) {
  TempDir d;
  ASSERT_EQ(mkdir((d / "src").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((d / "src/sub").c_str(), 0755), 0);
  WriteFile(d / "src/a.txt", "alpha\n");
  WriteFile(d / "src/sub/big.bin", Pattern(3 * 1024 * 1024 + 7, 9));
  WriteFile(d / "src/sub/empty", "");
  const std::string tar = Shell("tar c -C " + d.path() + " src");
  ASSERT_FALSE(tar.empty());

  RunResult enc = RunVaulton({"encrypt", "--pipe", "--kdf", "pbkdf2"}, Piped(tar));
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_EQ(enc.err, "");
  EXPECT_GT(enc.out.size(), tar.size());
  // Nothing was written beside the data.
  EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{"src"});

  RunResult dec = RunVaulton({"decrypt", "--pipe"}, Piped(enc.out));
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(dec.err, "");
  // Compared byte for byte before unpacking, so tar is only ever run on a stream known to equal
  // the original.
  ASSERT_EQ(dec.out, tar);
  ASSERT_EQ(mkdir((d / "out").c_str(), 0755), 0);
  Shell("tar x -C " + d / "out", dec.out);
  // diff -r prints nothing and exits 0 for equal trees; Shell checks the exit status as well as
  // handing back the empty output.
  EXPECT_EQ(Shell("diff -r " + d / "src" + " " + d / "out/src"), "");
}

TEST_F(Pipe, FailuresGiveOneBannerAndNothingOnStandardOutput) {
  std::string tampered = Sealed();
  // XOR with a nonzero mask always changes the byte. The container is over 2 MiB, so its middle
  // lies about 1 MiB in, well past the header, and the key still proves right.
  tampered[tampered.size() / 2] ^= 0x20;
  struct Case {
    const char* what;
    std::string container;
    const char* password;
    const char* message;
  };
  // The changed header keeps its length: bytes 0 to 59, byte 60 altered, then everything from 61
  // on. It must give the same message as a wrong password, while damage to the content or a
  // missing last byte is reported with the key accepted.
  const Case cases[] = {
      {"wrong password", Sealed(), "not the password", "decryption failed (wrong password or tampered file)"},
      {"tampered", tampered, kPassword,
       "the key is right, but the content fails its check: the file is damaged or was changed"},
      {"truncated", Sealed().substr(0, Sealed().size() - 1), kPassword,
       "the key is right, but the content fails its check: the file is damaged or was changed"},
      {"header changed", Sealed().substr(0, 60) + char(Sealed()[60] ^ 0x20) + Sealed().substr(61), kPassword,
       "decryption failed (wrong password or tampered file)"},
      {"too small", Sealed().substr(0, 155), kPassword, "encrypted file is too small or corrupted"},
      {"empty", "", kPassword, "encrypted file is too small or corrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions o = Piped(c.container);
    o.env["VAULTON_KEY"] = c.password;
    RunResult r = RunVaulton({"decrypt", "--pipe"}, o);
    EXPECT_EQ(r.status, 1);
    // In the tampered case about half the content comes before the changed byte, and even that
    // must not be written out. Comparing sizes also keeps a failure from printing megabytes of
    // binary.
    EXPECT_EQ(r.out.size(), 0u);
    EXPECT_EQ(Text(r.err), std::string("ERROR: ") + c.message + "\n");
  }
}

TEST_F(Pipe, ReadFailureOfTheDataEndsWithoutAContainer) {
  TempDir d;
  ASSERT_EQ(mkdir((d / "dir").c_str(), 0755), 0);
  RunOptions o = Piped("");
  // Piped is called only for its password settings; its empty data is dropped so that standard
  // input comes from the path set next.
  o.stdin_data.reset();
  o.stdin_path = d / "dir";  // opens, but every read fails
  RunResult r = RunVaulton({"encrypt", "--pipe", "--kdf", "pbkdf2"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.size(), 0u);
  EXPECT_EQ(Text(r.err), "ERROR: failed to read standard input: read /dev/stdin: is a directory\n");
}

TEST_F(Pipe, FlagsThatNeedAFileAreRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Short flags are reported by their long names: -k is refused as --keep, -x as --extract and -o
  // as --output.
  const Case cases[] = {
      {{"encrypt", "--pipe", "a.txt"}, "--pipe takes no file arguments"},
      {{"encrypt", "--pipe", "--folder"}, "--folder cannot be used with --pipe"},
      {{"encrypt", "--pipe", "--compress"}, "--compress cannot be used with --pipe"},
      {{"encrypt", "--pipe", "-k"}, "--keep cannot be used with --pipe"},
      {{"encrypt", "--pipe", "-S"}, "--secure-delete cannot be used with --pipe"},
      {{"encrypt", "--pipe", "--hide-name"}, "--hide-name cannot be used with --pipe"},
      {{"encrypt", "--pipe", "--hide-file"}, "--hide-file cannot be used with --pipe"},
      {{"encrypt", "--pipe", "--stealth"}, "--stealth cannot be used with --pipe"},
      {{"decrypt", "--pipe", "a.vtn"}, "--pipe takes no file arguments"},
      {{"decrypt", "--pipe", "-x"}, "--extract cannot be used with --pipe"},
      {{"decrypt", "--pipe", "-T"}, "--tmpfs cannot be used with --pipe"},
      {{"decrypt", "--pipe", "-o", "out.bin"}, "--output cannot be used with --pipe"},
      {{"decrypt", "--pipe", "-k"}, "--keep cannot be used with --pipe"},
      {{"decrypt", "--pipe", "-S"}, "--secure-delete cannot be used with --pipe"},
  };
  TempDir d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // With --stdin at a terminal: refused before any prompt.
    RunOptions o;
    o.pty = true;
    o.stdin_data = "data";
    // Two answers are enough for both the password and its confirmation, so a run that did prompt
    // would have its replies ready and be caught by the check on "Enter password".
    o.pty_input = {kPassword, kPassword};
    std::vector<std::string> args = c.args;
    args.push_back("--stdin");
    RunResult r = RunIn(d.path(), args, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.size(), 0u);
    EXPECT_FALSE(Contains(r.err, "Enter password"));
    EXPECT_TRUE(Contains(Text(r.err), std::string("ERROR: ") + c.message)) << Text(r.err);
    EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{});
  }
}

TEST_F(Pipe, EncryptToATerminalIsRefused) {
  RunOptions o = Piped("data");
  o.pty = true;
  o.pty_stdout = true;
  RunResult r = RunVaulton({"encrypt", "--pipe"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(Text(r.err), "ERROR: refusing to write encrypted data to a terminal")) << Text(r.err);
}

TEST_F(Pipe, StdinAsksOnTheTerminalWhileStandardInputCarriesTheData) {
  const std::string plain = Pattern(5000, 3);
  // Built without Piped, so VAULTON_KEY is not set here and the password has to come from the
  // terminal.
  RunOptions enc;
  enc.pty = true;
  enc.stdin_data = plain;
  enc.pty_input = {kPassword, kPassword};
  RunResult sealed = RunVaulton({"encrypt", "--pipe", "--kdf", "pbkdf2", "--stdin"}, enc);
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  EXPECT_TRUE(Contains(sealed.err, "Enter password: "));
  EXPECT_TRUE(Contains(sealed.err, "Confirm password: "));

  RunOptions dec;
  dec.pty = true;
  dec.stdin_data = sealed.out;
  // One answer is enough, since decrypt does not ask for a confirmation; encrypt above needed two.
  dec.pty_input = {kPassword};
  RunResult opened = RunVaulton({"decrypt", "--pipe", "-s"}, dec);
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, plain);
  EXPECT_FALSE(Contains(opened.err, "Confirm password"));
  // Echo must be back on once the run ends, or the user's terminal would stay silent after the
  // prompt. An empty optional fails this comparison too.
  EXPECT_EQ(opened.pty_echo_after, std::optional<bool>(true));

  // Without a controlling terminal there is nowhere to ask.
  for (const char* command : {"encrypt", "decrypt"}) {
    RunOptions none;
    // The same bytes serve both commands, since each run is expected to stop for want of a
    // terminal whatever its input holds.
    none.stdin_data = sealed.out;
    none.no_terminal = true;
    RunResult r = RunVaulton({command, "--pipe", "--stdin"}, none);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.size(), 0u);
    EXPECT_EQ(Text(r.err), "ERROR: --stdin needs a terminal when --pipe reads the data from standard input\n");
  }
}

}  // namespace
}  // namespace vaulton::testing
