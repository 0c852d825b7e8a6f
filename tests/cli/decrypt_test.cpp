/*
 * Runs the decrypt command in temporary folders and checks its exit status, its two output streams
 * and the files it leaves behind. One valid container is made on first use and its bytes are
 * written under whatever name a test needs, while damaged or invalid files stand in where a run
 * should fail. The tests pin when a container is removed, that existing outputs are refused, and
 * how a batch counts successes, failures and cancellations. The last test stops a batch midway
 * with a signal and checks each file's fate.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "fault_support.hpp"
#include "file_cmds.hpp"

namespace vaulton::testing {
namespace {

// Containers are made once for the suite and copied into each test's folder.
class Decrypt : public ::testing::Test {
 protected:
  static std::string Plain() { return Pattern(70000, 5) + "\nend"; }
  // Made on first use: every container costs a key derivation.
  static const std::string& Secret() {
    // The static is initialised by the first call and shared from then on. The name given here is
    // the one the plaintext comes back under, whatever the container is called: s.vtn and good.vtn
    // both decrypt to secret.txt.
    static const std::string c = MakeContainer("secret.txt", Plain());
    return c;
  }
  void Place(const std::string& name) { WriteFile(d / name, Secret()); }
  RunResult Run(std::vector<std::string> args, RunOptions opts = {}) {
    // The command name goes in front, so callers pass only flags and files. The vector is taken by
    // value, which leaves the caller's list unchanged.
    args.insert(args.begin(), "decrypt");
    return RunIn(d.path(), args, opts);
  }
  TempDir d;
};

TEST_F(Decrypt, BatchResultLinesFollowTheFlags) {
  struct Case {
    std::vector<std::string> flags;
    std::string want_out;
    bool container_stays;
  };
  const Case cases[] = {
      {{}, "✓ Decrypted s.vtn to secret.txt\n", false},
      {{"--keep"}, "✓ Decrypted s.vtn to secret.txt (encrypted file kept)\n", true},
      {{"--secure-delete"}, "✓ Decrypted s.vtn to secret.txt (securely deleted)\n", false},
      {{"-k", "-S"}, "✓ Decrypted s.vtn to secret.txt (encrypted file kept)\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_out);
    // Each row needs its own folder: a secret.txt left by the row before would make the next
    // decryption refuse its output.
    TempDir fresh;
    WriteFile(fresh / "s.vtn", Secret());
    std::vector<std::string> args = {"decrypt", "-P", kPassword, "s.vtn"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = RunIn(fresh.path(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Text(r.out), c.want_out);
    // Only the last row has two flags, and they are the conflicting pair. A new row with two other
    // flags would wrongly expect this warning.
    const bool both = c.flags.size() == 2;
    EXPECT_EQ(Text(r.err), both ? "WARNING: --keep and --secure-delete conflict; --keep takes precedence (encrypted "
                                  "file will be kept, not securely deleted)\n"
                                : "");
    EXPECT_EQ(ReadFile(fresh / "secret.txt"), Plain());
    EXPECT_EQ(Exists(fresh / "s.vtn"), c.container_stays);
  }
}

TEST_F(Decrypt, BatchGoesOnAfterFailuresAndReportsThem) {
  Place("good.vtn");
  std::string tampered = Secret();
  // Flipping one bit keeps the length, so this file passes the size check that stops tiny.vtn and
  // fails later, on its content.
  tampered[tampered.size() / 2] ^= 0x01;
  WriteFile(d / "bad.vtn", tampered);
  WriteFile(d / "tiny.vtn", "short");
  ASSERT_EQ(symlink("good.vtn", (d / "link.vtn").c_str()), 0);
  // tiny.vtn is both named and matched by the pattern, yet must be handled once. The count of 3 is
  // tiny, bad and good; the skipped link is not part of it. Only good.vtn is removed, which leaves
  // link.vtn dangling in the listing below.
  RunResult r = Run({"-P", kPassword, "tiny.vtn", "*.vtn"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Text(r.out), "✓ Decrypted good.vtn to secret.txt\nProcessed 3 files: 1 succeeded, 2 failed\n");
  EXPECT_EQ(Text(r.err),
            "WARNING: link.vtn: skipped (symbolic link)\n"
            "ERROR: tiny.vtn: encrypted file is too small or corrupted\n"
            "ERROR: bad.vtn: the key is right, but the content fails its check: the file is damaged or was changed\n");
  EXPECT_EQ(ReadFile(d / "bad.vtn"), tampered);
  EXPECT_EQ(ListDir(d.path()), (std::vector<std::string>{"bad.vtn", "link.vtn", "secret.txt", "tiny.vtn"}));
}

TEST_F(Decrypt, ExistingOutputIsNeverReplaced) {
  Place("s.vtn");
  WriteFile(d / "secret.txt", "do not touch");
  RunResult r = Run({"-P", kPassword, "s.vtn"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Text(r.err),
            "ERROR: s.vtn: output file already exists: secret.txt (rename or move it before decrypting)\n");
  EXPECT_EQ(ReadFile(d / "secret.txt"), "do not touch");
  // A refused output must also leave the container alone, since no plaintext was written to take
  // its place.
  EXPECT_EQ(ReadFile(d / "s.vtn"), Secret());
}

TEST_F(Decrypt, StandardOutputCarriesOnlyThePlaintext) {
  // The round without --keep matters most: a decryption to a file would remove the container
  // there, but one to standard output must not.
  for (bool keep : {true, false}) {
    Place("s.vtn");
    std::vector<std::string> args = {"-P", kPassword, "--output", "-", "s.vtn"};
    if (keep) args.push_back("--keep");
    RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The raw bytes are compared, so a result line mixed into the plaintext would fail the test.
    EXPECT_EQ(r.out, Plain());
    // Standard output keeps nothing: the container always stays.
    EXPECT_EQ(Text(r.err), keep ? "WARNING: --keep is redundant with --output - (the encrypted file is always kept)\n" : "");
    EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{"s.vtn"});
  }
}

TEST_F(Decrypt, SingleOutputWritesTheNamedFileOwnerOnly) {
  Place("s.vtn");
  ASSERT_EQ(mkdir((d / "out").c_str(), 0700), 0);
  RunResult r = Run({"-P", kPassword, "-o", "out/plain.txt", "s.vtn"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text(r.out), "✓ Decrypted s.vtn to out/plain.txt\n");
  EXPECT_EQ(ReadFile(d / "out/plain.txt"), Plain());
  EXPECT_EQ(Mode(d / "out/plain.txt"), 0600u);
  EXPECT_FALSE(Exists(d / "s.vtn"));
  EXPECT_TRUE(TempFiles(d / "out").empty());
}

// Runs stopped by flags, paths or missing key material, before any
// decryption: the containers here are not even valid.
TEST_F(Decrypt, RefusedCombinations) {
  WriteFile(d / "a.vtn", "not decrypted");
  WriteFile(d / "b.vtn", "not decrypted");
  WriteFile(d / "taken.txt", "taken");
  ASSERT_EQ(mkdir((d / "dir").c_str(), 0700), 0);
  ASSERT_EQ(symlink("nowhere", (d / "dangling").c_str()), 0);
  const std::string pw = kPassword;
  struct Case {
    std::vector<std::string> args;
    std::string want_err;
  };
  // Every row expects the whole of standard error, which also pins the order of the checks. With
  // --extract, --tmpfs and --output together, only the --extract message appears; with -k and -S
  // on two files, the single-file error comes without the conflict warning. An output that is the
  // input gets its own message although that file exists too, and ./dir/../a.vtn counts as a.vtn.
  // A dangling link counts as an existing output.
  const Case cases[] = {
      {{"a.vtn"},
       "ERROR: No password or keyfile provided. Use --stdin (recommended), --password, --keyfile, or set "
       "VAULTON_KEY environment variable.\n"},
      {{"-P", pw, "nothing*.vtn"}, "ERROR: No files to decrypt\n"},
      {{"-P", pw, "--extract", "--tmpfs", "--output", "x", "a.vtn"}, "ERROR: --extract cannot be used with --output\n"},
      {{"-P", pw, "-x", "-T", "a.vtn"}, "ERROR: --tmpfs cannot be used with --extract\n"},
      {{"-P", pw, "-x", "a.vtn", "b.vtn"}, "ERROR: --extract can only be used with a single file\n"},
      {{"-P", pw, "-T", "-o", "x", "a.vtn"}, "ERROR: --tmpfs cannot be used with --output\n"},
      {{"-P", pw, "-o", "x", "*.vtn"},
       "ERROR: --output flag can only be used with a single file, not patterns matching multiple files\n"},
      {{"-P", pw, "-k", "-S", "-o", "-", "a.vtn", "b.vtn"},
       "ERROR: --output flag can only be used with a single file, not patterns matching multiple files\n"},
      {{"-P", pw, "-o", "taken.txt", "a.vtn"}, "ERROR: Output file already exists: taken.txt (refusing to overwrite)\n"},
      {{"-P", pw, "-o", "dir", "a.vtn"}, "ERROR: Output file already exists: dir (refusing to overwrite)\n"},
      {{"-P", pw, "-o", "dangling", "a.vtn"}, "ERROR: Output file already exists: dangling (refusing to overwrite)\n"},
      {{"-P", pw, "-o", "./dir/../a.vtn", "a.vtn"}, "ERROR: Output path resolves to input file: ./dir/../a.vtn\n"},
      {{"-P", pw, "-o", d / "a.vtn", "a.vtn"}, "ERROR: Output path resolves to input file: " + d / "a.vtn" + "\n"},
  };
  for (const auto& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.want_err;
    EXPECT_EQ(Text(r.err), c.want_err);
    EXPECT_EQ(r.out, "");
  }
  // No output named x may appear, and both inputs must still be there.
  EXPECT_EQ(ListDir(d.path()), (std::vector<std::string>{"a.vtn", "b.vtn", "dangling", "dir", "taken.txt"}));
  EXPECT_EQ(ReadFile(d / "taken.txt"), "taken");
}

TEST_F(Decrypt, TmpfsWarningsComeInsteadOfTheConflictWarning) {
  WriteFile(d / "a.vtn", "not a container");
  RunResult r = Run({"-P", kPassword, "--tmpfs", "--keep", "--secure-delete", "a.vtn"});
  EXPECT_EQ(r.status, 1);
  const std::string err = Text(r.err);
  // Only the start is compared, because the error about the invalid container follows these
  // warnings and is not pinned here.
  EXPECT_TRUE(err.starts_with(
      "WARNING: --secure-delete is ignored with --tmpfs (encrypted files are always kept for safety)\n"
      "WARNING: --keep is redundant with --tmpfs (encrypted files are always kept)\n"))
      << err;
  EXPECT_FALSE(Contains(err, "conflict"));
  EXPECT_EQ(ReadFile(d / "a.vtn"), "not a container");
}

TEST_F(Decrypt, FilesAreLookedAtBeforeThePassword) {
  RunOptions console;
  console.pty = true;
  // The password is supplied so that a run which asked too early would show its prompt, the text
  // ruled out below.
  console.pty_input = {kPassword};
  RunResult r = Run({"--stdin", "nothing*.vtn"}, console);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(Contains(r.err, "Enter password: "));
  EXPECT_TRUE(Contains(Text(r.err), "ERROR: No files to decrypt"));
}

// A termination signal while the third of five files is being decrypted: the
// first has failed, the second succeeded, the third fails at once, the last
// two are cancelled. The signal is queued while the run stands still (it is
// stopped) with the third file's output under way and the second's
// container already gone.
TEST_F(Decrypt, TerminationWhileTheThirdOfFiveRuns) {
  // The size is 256 MiB (268435456 bytes), which keeps the third decryption going long enough to
  // be caught midway.
  const std::string big = Pattern(256 << 20, 9);
  WriteFile(d / "c.bin", big);
  // Encrypting removes c.bin, so its name is free again and the check below that it does not exist
  // can tell whether the interrupted run created it.
  ASSERT_EQ(RunIn(d.path(), {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "c.bin"}).status, 0);
  WriteFile(d / "a.vtn", "too short");
  Place("b.vtn");
  WriteFile(d / "d.vtn", "never looked at");
  WriteFile(d / "e.vtn", "never looked at");
  // Both conditions are needed. An unfinished output alone could belong to b.vtn, and a missing
  // b.vtn alone could mean that the third file has not been started.
  const Landing third = StoppedWhen([&] { return !Exists(d / "b.vtn") && !UnfinishedOutputs(d.path()).empty(); });
  RunResult r = RunSignalledMidRun(
      [&](RunOptions o) { return Run({"-P", kPassword, "a.vtn", "b.vtn", "c.vtn", "d.vtn", "e.vtn"}, std::move(o)); },
      SIGTERM, third);
  // No terminating signal means the process dealt with SIGTERM itself and exited with status 1,
  // after reporting.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  const std::string err = Text(r.err);
  // The added newline lets the search demand the start of a line even when the message is the
  // first one.
  EXPECT_TRUE(Contains("\n" + err, "\nERROR: Cancellation requested - finishing current operation...\n")) << err;
  EXPECT_FALSE(Contains(err, "ERROR: \n")) << err;
  EXPECT_TRUE(Contains(err, "ERROR: a.vtn: encrypted file is too small or corrupted\n")) << err;
  EXPECT_TRUE(Contains(err, "ERROR: c.vtn: operation cancelled (nothing was written)\n")) << err;
  // The interrupted c.vtn counts as failed together with a.vtn, and only the files not yet begun,
  // d.vtn and e.vtn, count as cancelled: 1 + 2 + 2 = 5.
  EXPECT_EQ(Text(r.out),
            "✓ Decrypted b.vtn to secret.txt\nProcessed 5 files: 1 succeeded, 2 failed, 2 cancelled\n");
  EXPECT_TRUE(Exists(d / "c.vtn"));
  EXPECT_FALSE(Exists(d / "c.bin"));
  EXPECT_EQ(TempFiles(d.path()), std::vector<std::string>{});
  for (const char* name : {"a.vtn", "d.vtn", "e.vtn"}) EXPECT_TRUE(Exists(d / name)) << name;
}

}  // namespace
}  // namespace vaulton::testing
