// The file rules every mode shares, through the binary: the keyfile is never
// an input, standard output never lets the source go, a folder goes only if
// it is the one archived and holds no mount point, named inputs that cannot
// be used fail the run, and nothing needing no key material waits behind
// the password prompt.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "file_cmds.hpp"
#include "support/tar.hpp"

namespace vaulton::testing {
namespace {

namespace fs = std::filesystem;

TEST(Keyfile, NeverTakenAsAnInput) {
  TempDir d;
  ASSERT_EQ(RunIn(d.path(), {"keygen", "key.bin"}).status, 0);
  ASSERT_EQ(::link((d / "key.bin").c_str(), (d / "twin.bin").c_str()), 0);
  WriteFile(d / "a.txt", "alpha");

  // Matched by a pattern (the keyfile and a hard link to it): left out with
  // a warning, the rest of the batch as usual.
  RunResult r = RunIn(d.path(), {"encrypt", "*", "-K", "key.bin", "--kdf", "pbkdf2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(Text(r.err), "WARNING: key.bin: skipped (the keyfile of this run)")) << r.err;
  EXPECT_TRUE(Contains(Text(r.err), "WARNING: twin.bin: skipped (the keyfile of this run)")) << r.err;
  EXPECT_EQ(ListDir(d.path()), (std::vector<std::string>{"a.vtn", "key.bin", "twin.bin"}));
  RunResult back = RunIn(d.path(), {"reveal", "a.vtn", "-K", "key.bin"});
  EXPECT_EQ(back.out, "alpha") << back.err;

  // Named on the command line: refused with the same words, a failed file
  // with its error line.
  WriteFile(d / "b.txt", "beta");
  r = RunIn(d.path(), {"encrypt", "b.txt", "./twin.bin", "-K", "key.bin", "--kdf", "pbkdf2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Text(r.err), "ERROR: ./twin.bin: skipped (the keyfile of this run)\n");
  EXPECT_TRUE(Contains(Text(r.out), "Processed 2 files: 1 succeeded, 1 failed")) << r.out;
  EXPECT_TRUE(Exists(d / "key.bin") && Exists(d / "twin.bin") && Exists(d / "b.vtn"));
}

// VAULTON_KEY joins a keyfile whenever it is set. A container sealed under
// the keyfile alone then fails to open, and every mode that opens one ends
// by saying that the environment's password was joined; a password given
// otherwise, a failure of another kind or a run that opens draws nothing.
TEST(Keyfile, JoinedByTheEnvironmentIsToldWhenAContainerFailsToOpen) {
  TempDir d;
  ASSERT_EQ(RunIn(d.path(), {"keygen", "key.bin"}).status, 0);
  WriteFile(d / "a.txt", "alpha");
  ASSERT_EQ(RunIn(d.path(), {"encrypt", "a.txt", "-k", "-K", "key.bin", "--kdf", "pbkdf2"}).status, 0);
  RunOptions env;
  env.env["VAULTON_KEY"] = "pw";
  WriteFile(d / "b.txt", "beta");
  ASSERT_EQ(RunIn(d.path(), {"encrypt", "b.txt", "-k", "-K", "key.bin", "--kdf", "pbkdf2"}, env).status, 0);

  const std::string wrong = "decryption failed (wrong password or tampered file)";
  const std::string note = "WARNING: VAULTON_KEY is set: its password was joined to the keyfile (keyfile bytes, then "
                           "password); unset VAULTON_KEY to use the keyfile alone\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;  // all of standard error
  } cases[] = {
      {{"decrypt", "a.vtn", "-K", "key.bin"}, 1, "ERROR: a.vtn: " + wrong + "\n" + note},
      {{"decrypt", "a.vtn", "-o", "-", "-K", "key.bin"}, 1, "ERROR: " + wrong + "\n" + note},
      {{"reveal", "a.vtn", "-K", "key.bin"}, 1, "ERROR: " + wrong + "\n" + note},
      {{"verify", "a.vtn", "b.vtn", "-K", "key.bin"}, 1, "ERROR: a.vtn: " + wrong + "\n" + note},
      {{"rekey", "a.vtn", "-K", "key.bin", "--new-password", kPassword}, 1, "ERROR: a.vtn: " + wrong + "\n" + note},
      // The password given on the command line: VAULTON_KEY had no part.
      {{"decrypt", "a.vtn", "-K", "key.bin", "-P", "pw"}, 1, "ERROR: a.vtn: " + wrong + "\n"},
      // Joined, but nothing failed to open.
      {{"decrypt", "typo.vtn", "-K", "key.bin"}, 1, "ERROR: typo.vtn: no such file or directory\nERROR: No files to decrypt\n"},
      {{"reveal", "b.vtn", "-K", "key.bin"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args.back());
    RunResult r = RunIn(d.path(), c.args, env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Text(r.err), c.err);
  }
  EXPECT_EQ(ReadFile(d / "a.txt"), "alpha");
  EXPECT_TRUE(Exists(d / "a.vtn"));
}

TEST(Keyfile, FolderHoldingItIsArchivedButKept) {
  TempDir d;
  fs::create_directories(d / "proj/sub");
  WriteFile(d / "proj/a.txt", "alpha");
  ASSERT_EQ(RunIn(d.path(), {"keygen", "proj/sub/key.bin"}).status, 0);
  RunResult r = RunIn(d.path(), {"encrypt", "--folder", "proj", "-K", "proj/sub/key.bin", "--kdf", "pbkdf2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(Text(r.err), "WARNING: Original folder kept: it holds the keyfile proj/sub/key.bin")) << r.err;
  EXPECT_FALSE(Contains(r.out, "Original folder deleted"));
  EXPECT_TRUE(Exists(d / "proj.tar.vtn"));
  EXPECT_EQ(ReadFile(d / "proj/a.txt"), "alpha");
  EXPECT_TRUE(Exists(d / "proj/sub/key.bin"));
}

TEST(StandardOutput, NeverRemovesTheContainer) {
  TempDir d;
  WriteFile(d / "notes.vtn", MakeContainer("notes.txt", "one\ntwo\n"));
  const struct {
    std::vector<std::string> flags;
    std::vector<std::string> warnings;
  } cases[] = {
      {{}, {}},
      {{"-S"}, {"--secure-delete has no effect with --output - (the encrypted file is always kept)"}},
      {{"-k"}, {"--keep is redundant with --output - (the encrypted file is always kept)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags.empty() ? "plain" : c.flags[0]);
    std::vector<std::string> args = {"decrypt", "notes.vtn", "-o", "-", "-P", kPassword};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = RunIn(d.path(), args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "one\ntwo\n");
    for (const auto& w : c.warnings) EXPECT_TRUE(Contains(Text(r.err), "WARNING: " + w)) << r.err;
    EXPECT_FALSE(Contains(r.err, "conflict"));
    EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{"notes.vtn"});
  }
}

// The folder's name is given to another folder at the last moment before
// the removal (the run is held there for it): the other folder, never
// archived, stays, and so does the archived one.
TEST(FolderRemoval, OnlyTheFolderThatWasArchived) {
  for (const char* secure : {"", "-S"}) {
    SCOPED_TRACE(secure);
    TempDir d;
    fs::create_directories(d / "d");
    WriteFile(d / "d/a.txt", "archived");
    StopPoint stop("before-remove");
    RunOptions opts;
    stop.HoldIn(opts, [&](pid_t) {
      fs::rename(d / "d", d / "d.orig");
      fs::create_directory(d / "d");
      WriteFile(d / "d/victim.txt", "other\n");
    });
    std::vector<std::string> args = {"encrypt", "--folder", "d", "-P", kPassword, "--kdf", "pbkdf2"};
    if (*secure) args.push_back(secure);
    RunResult r = RunIn(d.path(), args, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(Text(r.err), "Failed to delete original folder: d changed while it was being encrypted"))
        << r.err;
    EXPECT_EQ(ReadFile(d / "d/victim.txt"), "other\n");
    EXPECT_EQ(ReadFile(d / "d.orig/a.txt"), "archived");
    EXPECT_TRUE(Exists(d / "d.tar.vtn"));
    for (const auto& n : ListDir(d.path())) EXPECT_FALSE(n.starts_with(".vaulton-tmp-")) << n;
  }
}

// A bind mount of the same file system inside the folder (same st_dev):
// the folder is archived and kept whole, and the mount's source untouched.
TEST(FolderRemoval, KeepsAFolderHoldingAMountPoint) {
  for (const char* secure : {"", "-S"}) {
    SCOPED_TRACE(secure);
    TempDir d;
    fs::create_directories(d / "outside");
    fs::create_directories(d / "d/mnt");
    WriteFile(d / "outside/precious.txt", "keep me");
    WriteFile(d / "d/a.txt", "alpha");
    ASSERT_EQ(::mount((d / "outside").c_str(), (d / "d/mnt").c_str(), nullptr, MS_BIND, nullptr), 0)
        << "bind mount: " << strerror(errno);
    std::vector<std::string> args = {"encrypt", "--folder", "d", "-P", kPassword, "--kdf", "pbkdf2"};
    if (*secure) args.push_back(secure);
    RunResult r = RunIn(d.path(), args);
    ::umount2((d / "d/mnt").c_str(), MNT_DETACH);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(Text(r.err), "WARNING: Original folder kept: d/mnt is a mount point")) << r.err;
    EXPECT_EQ(ReadFile(d / "outside/precious.txt"), "keep me");
    EXPECT_EQ(ReadFile(d / "d/a.txt"), "alpha");
    EXPECT_TRUE(Exists(d / "d.tar.vtn"));
  }
}

// A named input that cannot be used is a failed file: an error line in plain
// words among the batch's result lines, in its place, counted in the summary.
TEST(NamedInputs, ThatCannotBeUsedFailTheRun) {
  TempDir d;
  WriteFile(d / "a.txt", "alpha");
  WriteFile(d / "b.txt", "beta");
  fs::create_directories(d / "somedir");
  RunResult r = RunIn(d.path(), {"encrypt", "typo.txt", "a.txt", "somedir", "b.txt", "-P", kPassword, "--kdf", "pbkdf2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Text(r.err),
            "ERROR: typo.txt: no such file or directory\n"
            "ERROR: somedir: skipped (not a regular file) (use --folder to encrypt a folder)\n");
  EXPECT_EQ(Text(r.out),
            "✓ Encrypted a.txt to a.vtn [pbkdf2]\n✓ Encrypted b.txt to b.vtn [pbkdf2]\n"
            "Processed 4 files: 2 succeeded, 2 failed\n");
  // On one stream the error lines stand in their places among the results.
  RunOptions merged;
  merged.pty = true;
  merged.pty_stdout = true;
  r = RunIn(d.path(), {"decrypt", "a.vtn", "typo.vtn", "b.vtn", "somedir", "-P", kPassword}, merged);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Text(r.err),
            "✓ Decrypted a.vtn to a.txt\nERROR: typo.vtn: no such file or directory\n✓ Decrypted b.vtn to b.txt\n"
            "ERROR: somedir: skipped (not a regular file)\nProcessed 4 files: 2 succeeded, 2 failed\n");
  EXPECT_EQ(ReadFile(d / "a.txt"), "alpha");

  // With nothing left to work on, the refused inputs are told before the
  // run stops.
  r = RunIn(d.path(), {"verify", "typo.vtn", "somedir", "-P", kPassword});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Text(r.err),
            "ERROR: typo.vtn: no such file or directory\nERROR: somedir: skipped (not a regular file)\n"
            "ERROR: No files to verify\n");

  // A pattern that matches a folder skips it silently, as before.
  fs::create_directories(d / "sub.txt");
  r = RunIn(d.path(), {"encrypt", "*.txt", "-P", kPassword, "--kdf", "pbkdf2"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// Nothing that needs no key material waits behind the prompt: a run that
// cannot work says so before any password is read from --stdin.
TEST(Preparation, ChecksComeBeforeThePassword) {
  TempDir d;
  WriteFile(d / "x.vtn", "not a container, never read");
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"encrypt", "nothere.txt", "-s"}, "ERROR: No files to encrypt"},
      {{"encrypt", "nothere.txt", "-s", "--kdf", "md5"}, "ERROR: unknown KDF algorithm: md5"},
      {{"encrypt", "--folder", "a", "b", "-s"}, "ERROR: --folder requires exactly one directory path"},
      {{"decrypt", "nothere.vtn", "-s"}, "ERROR: No files to decrypt"},
      {{"decrypt", "x.vtn", "x.vtn", "./x.vtn", "-x", "-o", "o", "-s"}, "ERROR: --extract cannot be used with --output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunOptions opts;
    opts.stdin_data = "";  // a prompt would read nothing and say so
    RunResult r = RunIn(d.path(), c.args, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(Text(r.err), c.error)) << r.err;
    EXPECT_FALSE(Contains(r.err, "assword")) << r.err;
  }
}

TEST(PipeEnds, RefuseItsOwnOutputAndATerminalOnInput) {
  TempDir d;
  WriteFile(d / "f", "data");
  // encrypt --pipe < f >> f
  RunOptions in_dir;
  in_dir.cwd = d.path();
  RunResult r = RunProgram(
      {"/bin/sh", "-c", std::string(VAULTON_BIN) + " encrypt --pipe -P '" + kPassword + "' < f >> f"}, in_dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(Text(r.err), "standard input and standard output are the same file")) << r.err;
  EXPECT_EQ(ReadFile(d / "f"), "data");

  // Nor is a container decrypted into itself: `-o - c >> c`, `reveal c >> c`,
  // `--pipe < c >> c`.
  const std::string container = MakeContainer("c.txt", "content");
  WriteFile(d / "c.vtn", container);
  const struct {
    const char* command;
    const char* redirect;
    const char* error;
  } rows[] = {
      {"decrypt -o - c.vtn", ">> c.vtn", "refusing to decrypt: standard output is the encrypted file"},
      {"reveal c.vtn", ">> c.vtn", "refusing to decrypt: standard output is the encrypted file"},
      {"decrypt --pipe", "< c.vtn >> c.vtn", "refusing to decrypt: standard input and standard output are the same file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    r = RunProgram({"/bin/sh", "-c",
                    std::string(VAULTON_BIN) + " " + row.command + " -P '" + kPassword + "' " + row.redirect},
                   in_dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Text(r.err), std::string("ERROR: ") + row.error + "\n");
    EXPECT_EQ(ReadFile(d / "c.vtn"), container);
  }

  RunOptions tty;
  tty.pty = true;
  r = RunIn(d.path(), {"decrypt", "--pipe", "-P", kPassword}, tty);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(Text(r.err), "refusing to read encrypted data from a terminal")) << r.err;
}

// An extraction that fails before any entry is out names paths under the
// folder it would have made, never its staging folder.
TEST(ExtractMessages, NameTheFinalFolder) {
  TempDir d;
  const std::string tar = testing::MakeTar({{"t/" + std::string(300, 'x'), 'f', "data"}});
  WriteFile(d / "t.vtn", MakeContainer("t.tar", tar));
  RunResult r = RunIn(d.path(), {"decrypt", "--extract", "-P", kPassword, "t.vtn"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(Text(r.err), "ERROR: failed to extract archive: ")) << r.err;
  EXPECT_TRUE(Contains(Text(r.err), " t/t")) << r.err;
  EXPECT_FALSE(Contains(r.err, ".vaulton-tmp-")) << r.err;
  EXPECT_TRUE(Exists(d / "t.vtn"));
}

}  // namespace
}  // namespace vaulton::testing
