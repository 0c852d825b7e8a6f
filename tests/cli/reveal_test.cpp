/*
 * Runs the binary's reveal command on containers placed in a temporary folder, then checks its
 * exit status, both output streams and the folder's contents. The small containers are built once
 * and shared, and each test writes its own copy. Refusals must leave standard output empty, so a
 * failed run cannot pass for a short plaintext. The last test builds its own large container with
 * the encrypt command and compares the result block by block.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "file_cmds.hpp"
#include "support/fs.hpp"

namespace vaulton::testing {
namespace {

// Has no final newline, so the exact comparisons below fail if reveal appends one.
constexpr const char* kPlain = "line one\nno line end at the close";

class Reveal : public ::testing::Test {
 protected:
  // Made on first use: every container costs a key derivation.
  static const std::string& Secret() {
    static const std::string c = MakeContainer("note.txt", kPlain);
    return c;
  }
  static const std::string& Empty() {
    static const std::string c = MakeContainer("empty.txt", "");
    return c;
  }
  // GoogleTest builds a new fixture for each test, so every test starts with its own folder while
  // the static containers carry over.
  TempDir d;
};

TEST_F(Reveal, PrintsOnlyThePlaintextAndWritesNothing) {
  WriteFile(d / "n.vtn", Secret());
  RunOptions piped;
  piped.stdin_data = std::string(kPassword) + "\n";
  RunResult r = RunIn(d.path(), {"reveal", "n.vtn", "--stdin"}, piped);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kPlain);
  EXPECT_EQ(r.err, "");
  // The exact listing catches a plaintext file or a leftover temporary file beside the container.
  EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{"n.vtn"});
  EXPECT_EQ(ReadFile(d / "n.vtn"), Secret());

  // At a console the prompt goes to the terminal, never into the data.
  RunOptions console;
  console.pty = true;
  console.pty_input = {kPassword};
  r = RunIn(d.path(), {"reveal", "n.vtn", "-s"}, console);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kPlain);
  EXPECT_TRUE(Contains(r.err, "Enter password: "));
  EXPECT_FALSE(Contains(r.err, "Confirm password"));
}

TEST_F(Reveal, EmptyPlaintextPrintsNothing) {
  WriteFile(d / "e.vtn", Empty());
  RunResult r = RunIn(d.path(), {"reveal", "e.vtn", "-P", kPassword});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{"e.vtn"});
}

TEST_F(Reveal, WrongPasswordPrintsNothing) {
  WriteFile(d / "n.vtn", Secret());
  RunResult r = RunIn(d.path(), {"reveal", "n.vtn", "--password", "not the password"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Text(r.err), "ERROR: decryption failed (wrong password or tampered file)\n");
  EXPECT_EQ(ReadFile(d / "n.vtn"), Secret());
}

TEST_F(Reveal, RefusesWhatIsNotARegularFileBeforeAskingForThePassword) {
  WriteFile(d / "n.vtn", Secret());
  ASSERT_EQ(mkdir((d / "dir").c_str(), 0700), 0);
  // The target is a valid container in the same folder, so the refusal can only come from the link
  // itself.
  ASSERT_EQ(symlink("n.vtn", (d / "link.vtn").c_str()), 0);
  struct Case {
    const char* arg;
    const char* want;
  };
  const Case cases[] = {
      {"dir", "ERROR: dir: not a regular file"},
      {"link.vtn", "ERROR: link.vtn: symbolic link (resolve it first)"},
      {"missing.vtn", "ERROR: Failed to access file: lstat missing.vtn: no such file or directory"},
  };
  for (const auto& c : cases) {
    RunOptions console;
    console.pty = true;
    console.pty_input = {kPassword};
    RunResult r = RunIn(d.path(), {"reveal", c.arg, "--stdin"}, console);
    EXPECT_EQ(r.status, 1) << c.arg;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(Contains(r.err, "Enter password")) << c.arg;
    EXPECT_TRUE(Contains(Text(r.err), c.want)) << Text(r.err);
  }
}

TEST_F(Reveal, HugeFileThatIsNoContainerFailsAtOnce) {
  // Sparse: it costs no disk. Only its front is read before the length
  // block fails to open.
  WriteFile(d / "s.vtn", "");
  // 64 GiB. The cast comes before the shift because 64 << 30 does not fit in a 32-bit int.
  ASSERT_EQ(truncate((d / "s.vtn").c_str(), off_t{64} << 30), 0);
  RunResult r = RunIn(d.path(), {"reveal", "s.vtn", "-P", kPassword});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Text(r.err), "ERROR: decryption failed (wrong password or tampered file)\n");
}

TEST_F(Reveal, ContainerLargerThanTheAddressSpaceIsRevealed) {
#ifdef VAULTON_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve far more address space than the limit";
#else
  constexpr size_t kMiB = size_t{1} << 20;
  constexpr size_t kSize = 256 * kMiB;
  // Room for three copies of the content, which are big.bin, its container and out.bin, plus a
  // margin.
  if (!testing::HasFreeSpace(d.path(), 3 * kSize + 64 * kMiB)) GTEST_SKIP() << "needs 800 MiB of free disk";
  const std::string block = Pattern(kMiB, 4);
  {
    // The inner scope closes the stream, so all 256 blocks are flushed before encrypt reads the
    // file.
    std::ofstream f(d / "big.bin", std::ios::binary);
    for (size_t i = 0; i < kSize / kMiB; ++i) f << block;
  }
  RunResult enc = RunIn(d.path(), {"encrypt", "--kdf", "pbkdf2", "-k", "-P", kPassword, "big.bin"});
  ASSERT_EQ(enc.status, 0) << enc.err;

  RunOptions limited;
  // At 192 MiB against 256 MiB of content, a run that maps or loads the whole container at once
  // fails.
  limited.address_space_limit = 192 * kMiB;  // less than the container
  limited.stdout_path = d / "out.bin";
  RunResult r = RunIn(d.path(), {"reveal", "big.vtn", "-P", kPassword}, limited);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::ifstream a(d / "big.bin", std::ios::binary), b(d / "out.bin", std::ios::binary);
  std::string x(kMiB, '\0'), y(kMiB, '\0');
  size_t blocks = 0;
  // The loop ends at the first short read of big.bin, so the count below proves that all 256
  // blocks were compared.
  while (a.read(x.data(), kMiB)) {
    ASSERT_TRUE(b.read(y.data(), kMiB)) << blocks;
    ASSERT_EQ(x, y) << blocks;
    ++blocks;
  }
  EXPECT_EQ(blocks, kSize / kMiB);
  // One more byte must not be readable, or the output would be longer than the original.
  EXPECT_FALSE(b.read(y.data(), 1));
#endif
}

}  // namespace
}  // namespace vaulton::testing
