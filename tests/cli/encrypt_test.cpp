#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "fault_support.hpp"
#include "file_cmds.hpp"
#include "format/format.hpp"
#include "support/fs.hpp"

namespace vaulton::testing {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMiB = 1 << 20;

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Reveals a container with the test password.
std::string Reveal(const std::string& dir, const std::string& name, const std::string& extra_key = "") {
  std::vector<std::string> args = {"reveal", name, "--password", kPassword};
  if (!extra_key.empty()) args = {"reveal", name, "--keyfile", extra_key, "--password", kPassword};
  RunResult r = RunIn(dir, args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(EncryptCommand, RoundTripsThroughDecrypt) {
  struct Case {
    const char* kdf;
    bool keyfile;
    bool password;                    // the password comes from --stdin
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"argon2id", false, true, {0, 1, kMiB + 1}},
      {"pbkdf2", true, false, {0, 1, kMiB + 1}},
      {"pbkdf2", true, true, {kMiB + 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kdf) + (c.keyfile ? " keyfile" : "") + (c.password ? " password" : ""));
    TempDir d;
    std::vector<std::string> key_args;
    RunOptions opts;
    if (c.keyfile) {
      ASSERT_EQ(RunIn(d.path(), {"keygen", "k.key"}).status, 0);
      key_args = {"--keyfile", "k.key"};
    }
    if (c.password) {
      key_args.push_back("--stdin");
      opts.stdin_data = std::string(kPassword) + "\n";
    }
    std::vector<std::string> names;
    std::string want_out;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      names.push_back(fmt::format("f{}.dat", i));
      WriteFile(d / names.back(), Pattern(c.sizes[i], static_cast<unsigned>(i)));
      want_out += fmt::format("✓ Encrypted {} to f{}.vtn [{}]\n", names.back(), i, c.kdf);
    }
    if (names.size() > 1) want_out += "Processed 3 files: 3 succeeded, 0 failed\n";

    std::vector<std::string> args = {"encrypt", "--kdf", c.kdf};
    args.insert(args.end(), key_args.begin(), key_args.end());
    args.insert(args.end(), names.begin(), names.end());
    RunResult r = RunIn(d.path(), args, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Text(r.out), want_out);
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_FALSE(Exists(d / names[i]));
      EXPECT_EQ(Mode(d / fmt::format("f{}.vtn", i)), 0600u);
    }

    args = {"decrypt"};
    args.insert(args.end(), key_args.begin(), key_args.end());
    args.push_back("f*.vtn");
    r = RunIn(d.path(), args, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_TRUE(Contains(Text(r.out), fmt::format("✓ Decrypted f{}.vtn to {}\n", i, names[i])));
      EXPECT_EQ(ReadFile(d / names[i]), Pattern(c.sizes[i], static_cast<unsigned>(i)));
      EXPECT_EQ(Mode(d / names[i]), 0600u);
    }
    std::vector<std::string> left = names;
    if (c.keyfile) left.push_back("k.key");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(ListDir(d.path()), left);
  }
}

TEST(EncryptCommand, NameStemsAndKeep) {
  TempDir d;
  const std::vector<std::pair<std::string, std::string>> stems = {
      {"report.pdf", "report.vtn"}, {"archive.tar.gz", "archive.vtn"}, {".bashrc", ".bashrc.vtn"},
      {".config.json", ".config.vtn"}, {"README", "README.vtn"},
  };
  std::vector<std::string> args = {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "--keep", "--secure-delete"};
  std::string want;
  for (const auto& [in, out] : stems) {
    WriteFile(d / in, in);
    args.push_back(in);
    want += "✓ Encrypted " + in + " to " + out + " [pbkdf2] (original kept)\n";
  }
  want += "Processed 5 files: 5 succeeded, 0 failed\n";
  RunResult r = RunIn(d.path(), args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text(r.out), want);
  EXPECT_EQ(Count(Text(r.err),
                  "WARNING: --keep and --secure-delete conflict; --keep takes precedence (original file will be "
                  "kept, not securely deleted)\n"),
            1u);
  for (const auto& [in, out] : stems) {
    EXPECT_EQ(ReadFile(d / in), in);
    EXPECT_TRUE(Exists(d / out)) << out;
  }
}

// A name holding a "[" that makes no pattern is that file; an invalid
// pattern naming nothing fails alone, counted as a failed input.
TEST(EncryptCommand, ArgumentsThatAreNotValidPatterns) {
  TempDir d;
  WriteFile(d / "report [draft.txt", "draft");
  WriteFile(d / "notes.txt", "notes");
  RunResult r = RunIn(d.path(), {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "-k", "report [draft.txt",
                                 "miss[ing", "../*.txt", "notes.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Text(r.out),
            "✓ Encrypted report [draft.txt to report [draft.vtn [pbkdf2] (original kept)\n"
            "✓ Encrypted notes.txt to notes.vtn [pbkdf2] (original kept)\n"
            "Processed 4 files: 2 succeeded, 2 failed\n");
  EXPECT_EQ(Text(r.err),
            "ERROR: invalid pattern \"miss[ing\": syntax error in pattern\n"
            "ERROR: invalid pattern \"../*.txt\": path traversal not allowed in pattern: ../*.txt\n");
  EXPECT_TRUE(Exists(d / "report [draft.vtn"));
  EXPECT_TRUE(Exists(d / "notes.vtn"));
}

TEST(EncryptCommand, SecureDeleteRemovesTheOriginal) {
  TempDir d;
  WriteFile(d / "s.txt", Pattern(100000));
  RunResult r = RunIn(d.path(), {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "--secure-delete", "s.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text(r.out), "✓ Encrypted s.txt to s.vtn [pbkdf2] (securely deleted)\n");
  EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{"s.vtn"});
}

TEST(EncryptCommand, ExistingOutputsAreNeverReplaced) {
  TempDir d;
  WriteFile(d / "a.txt", "a text");
  WriteFile(d / "a.md", "a markdown");
  WriteFile(d / "b.txt", "b");
  WriteFile(d / "b.vtn", "someone's container");
  WriteFile(d / "c.txt", "c");
  ASSERT_EQ(symlink("nowhere", (d / "c.vtn").c_str()), 0);
  WriteFile(d / "x.vtn", "x");
  RunResult r =
      RunIn(d.path(), {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "a.txt", "a.md", "b.txt", "c.txt", "x.vtn"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Text(r.out), "✓ Encrypted a.txt to a.vtn [pbkdf2]\nProcessed 5 files: 1 succeeded, 4 failed\n");
  const std::string err = Text(r.err);
  for (const char* line : {
           "ERROR: a.md: output file already exists: a.vtn (rename or move it before encrypting)\n",
           "ERROR: b.txt: output file already exists: b.vtn (rename or move it before encrypting)\n",
           "ERROR: c.txt: output file already exists: c.vtn (rename or move it before encrypting)\n",
           "ERROR: x.vtn: output path equals input path: x.vtn (rename input file or use --hide-name)\n",
       }) {
    EXPECT_TRUE(Contains(err, line)) << line << err;
  }
  EXPECT_EQ(ReadFile(d / "a.md"), "a markdown");
  EXPECT_EQ(ReadFile(d / "b.vtn"), "someone's container");
  EXPECT_EQ(ReadFile(d / "b.txt"), "b");
  EXPECT_EQ(ReadFile(d / "c.txt"), "c");
  EXPECT_EQ(ReadFile(d / "x.vtn"), "x");
  EXPECT_EQ(Reveal(d.path(), "a.vtn"), "a text");
  EXPECT_TRUE(TempFiles(d.path()).empty());
}

// Runs that stop before any file is encrypted.
TEST(EncryptCommand, PreparationFailures) {
  TempDir d;
  WriteFile(d / "a.txt", "a");
  WriteFile(d / "k.key", Pattern(32));
  ASSERT_EQ(mkdir((d / "dir").c_str(), 0700), 0);
  ASSERT_EQ(symlink("a.txt", (d / "link.txt").c_str()), 0);
  ASSERT_EQ(symlink("a.txt", (d / "match.lnk").c_str()), 0);
  ASSERT_EQ(symlink("k.key", (d / "link.key").c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    std::string want_err;  // the whole visible standard error
  };
  const std::string pw = kPassword;
  const Case cases[] = {
      {{"--compress", "--stdin", "a.txt"},
       "ERROR: --compress requires --folder flag (use 'vaulton encrypt --folder <dir> --compress')\n"},
      {{"a.txt"},
       "ERROR: No password or keyfile provided. Use --stdin (recommended), --password, --keyfile, or set "
       "VAULTON_KEY environment variable.\n"},
      // The algorithm is checked before the key material is read.
      {{"-P", "abc", "--kdf", "scrypt", "a.txt"}, "ERROR: unknown KDF algorithm: scrypt (available: argon2id, pbkdf2)\n"},
      {{"-K", "k.key", "-P", "abc", "--kdf", "scrypt", "a.txt"},
       "ERROR: unknown KDF algorithm: scrypt (available: argon2id, pbkdf2)\n"},
      {{"-K", "link.key", "a.txt"}, "ERROR: keyfile is a symbolic link: link.key (resolve it first)\n"},
      {{"-P", pw, "--folder", "dir", "a.txt"}, "ERROR: --folder requires exactly one directory path\n"},
      // What to leave out of a folder needs a folder; a pattern that cannot
      // be read is refused before anything is done.
      {{"--exclude", "*.tmp", "--stdin", "a.txt"},
       "ERROR: --exclude requires --folder flag (use 'vaulton encrypt --folder <dir> --exclude PATTERN')\n"},
      {{"--exclude-caches", "-P", pw, "a.txt"},
       "ERROR: --exclude-caches requires --folder flag (use 'vaulton encrypt --folder <dir> --exclude-caches')\n"},
      {{"--folder", "dir", "--exclude", "*.tmp", "--exclude", "a[", "--stdin"},
       "ERROR: invalid --exclude pattern \"a[\": syntax error in pattern\n"},
      {{"--pipe", "--exclude", "*.tmp"}, "ERROR: --exclude cannot be used with --pipe\n"},
      // What a pattern leaves out is warned about as it is collected; the
      // refused named inputs are failed files, told before the run stops.
      {{"-P", pw, "link.txt", "dir", "*.lnk", "nothing*"},
       "WARNING: match.lnk: skipped (symbolic link)\nERROR: link.txt: skipped (symbolic link)\n"
       "ERROR: dir: skipped (not a regular file) (use --folder to encrypt a folder)\nERROR: No files to encrypt\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"encrypt"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = RunIn(d.path(), args);
    EXPECT_EQ(r.status, 1) << c.want_err;
    EXPECT_EQ(Text(r.err), c.want_err);
    EXPECT_EQ(r.out, "");
  }
  // --compress is refused before a console prompt appears.
  RunOptions console;
  console.pty = true;
  console.pty_input = {pw, pw};
  RunResult r = RunIn(d.path(), {"encrypt", "--compress", "--stdin", "a.txt"}, console);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(Contains(r.err, "Enter password"));
  EXPECT_EQ(ListDir(d.path()), (std::vector<std::string>{"a.txt", "dir", "k.key", "link.key", "link.txt",
                                                         "match.lnk"}));
}

// The method and level of --compress are checked with the other flags,
// before the key material is read.
TEST(EncryptCommand, CompressionChoicesRefused) {
  TempDir d;
  ASSERT_EQ(mkdir((d / "dir").c_str(), 0700), 0);
  WriteFile(d / "dir/a.txt", "a");
  struct Case {
    std::vector<std::string> args;
    std::string want_err;
  };
  const Case cases[] = {
      {{"--folder", "dir", "--level", "3", "--stdin"}, "ERROR: --level requires --compress\n"},
      {{"--folder", "dir", "--compress=lz4", "--stdin"}, "ERROR: unknown compression: \"lz4\" (gzip or zstd)\n"},
      {{"--folder", "dir", "--compress=zstd", "--level", "20", "--stdin"},
       "ERROR: --level 20 out of range for zstd (1-19)\n"},
      {{"--folder", "dir", "--compress", "--level", "10", "--stdin"}, "ERROR: --level 10 out of range for gzip (1-9)\n"},
      {{"--folder", "dir", "-z", "--level", "-1", "--stdin"}, "ERROR: --level -1 out of range for gzip (1-9)\n"},
      {{"--compress=zstd", "--stdin", "dir/a.txt"},
       "ERROR: --compress requires --folder flag (use 'vaulton encrypt --folder <dir> --compress')\n"},
      {{"--pipe", "--level", "3"}, "ERROR: --level cannot be used with --pipe\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"encrypt"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions console;  // nothing is typed: a prompt would wait, and show
    console.pty = true;
    RunResult r = RunIn(d.path(), args, console);
    EXPECT_EQ(r.status, 1) << c.want_err;
    EXPECT_EQ(Text(r.err), c.want_err);
    EXPECT_FALSE(Contains(r.err, "Enter password"));
  }
  EXPECT_EQ(ListDir(d.path()), (std::vector<std::string>{"dir"}));
}

bool IsHexName(const std::string& n) {
  return n.size() == 32 && n.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(EncryptCommand, ConcealedOutputs) {
  struct Case {
    std::vector<std::string> flags;
    std::string want;  // result line with NAME for the output's name
    bool dot;          // output name starts with "."
    bool hex;          // output name is random
  };
  const Case cases[] = {
      {{"--hide-name"}, "✓ Encrypted a.txt to NAME [pbkdf2] (filename hidden)\n", false, true},
      {{"--hide-file"}, "✓ Encrypted a.txt to NAME [pbkdf2] (file hidden)\n", true, false},
      {{"--hide-name", "--hide-file", "--keep"},
       "✓ Encrypted a.txt to NAME [pbkdf2] (filename hidden) (file hidden) (original kept)\n", true, true},
      {{"--stealth"}, "✓ Encrypted to NAME [pbkdf2] (stealth mode)\n", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    TempDir d;
    ASSERT_EQ(mkdir((d / "sub").c_str(), 0700), 0);
    WriteFile(d / "sub/a.txt", "concealed");
    std::vector<std::string> args = {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "sub/a.txt"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = RunIn(d.path(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names = ListDir(d / "sub");
    std::erase(names, "a.txt");
    ASSERT_EQ(names.size(), 1u);
    const std::string out = names[0];
    EXPECT_EQ(out.starts_with("."), c.dot);
    const std::string stem = c.dot ? out.substr(1) : out;
    EXPECT_EQ(IsHexName(stem), c.hex) << out;
    if (!c.hex) {
      EXPECT_EQ(stem, "a.vtn");
    }
    std::string want = c.want;
    want.replace(want.find("NAME"), 4, "sub/" + out);
    if (want.find("a.txt") != std::string::npos) want.replace(want.find("a.txt"), 5, "sub/a.txt");
    EXPECT_EQ(Text(r.out), want);
    EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{"sub"});
  }
}

TEST(EncryptCommand, HiddenNameDecryptsToTheOriginalName) {
  TempDir d;
  WriteFile(d / "plan.txt", "the plan");
  ASSERT_EQ(RunIn(d.path(), {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "--hide-name", "plan.txt"}).status, 0);
  std::vector<std::string> names = ListDir(d.path());
  ASSERT_EQ(names.size(), 1u);
  ASSERT_TRUE(IsHexName(names[0]));
  RunResult r = RunIn(d.path(), {"decrypt", "-P", kPassword, names[0]});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text(r.out), "✓ Decrypted " + names[0] + " to plan.txt\n");
  EXPECT_EQ(ReadFile(d / "plan.txt"), "the plan");
}

TEST(EncryptCommand, FailedHideKeepsTheOriginalAndCountsAsFailure) {
  TempDir d;
  WriteFile(d / "a.txt", "mine");
  WriteFile(d / ".a.vtn", "already here");
  RunResult r = RunIn(d.path(), {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "--hide-file", "a.txt"});
  EXPECT_EQ(r.status, 1);
  // Printed at once, on a line of its own: the progress display's line is
  // erased first.
  EXPECT_TRUE(Contains(r.err, "\r\033[K" + format::WarningLine(
                                  "Failed to hide file a.txt: hidden path already exists: .a.vtn (original kept)")));
  EXPECT_EQ(Text(r.out), "✓ Encrypted a.txt to a.vtn [pbkdf2] (original kept)\n");
  EXPECT_EQ(ReadFile(d / "a.txt"), "mine");
  EXPECT_EQ(ReadFile(d / ".a.vtn"), "already here");
  EXPECT_EQ(ListDir(d.path()), (std::vector<std::string>{".a.vtn", "a.txt", "a.vtn"}));
}

// Ctrl+C while the third of five files is being encrypted: the first has
// failed, the second succeeded, the third fails at once, the last two are
// cancelled. The run is held at the third file's first block (the first
// file that has more than one), and the signal sent there.
TEST(EncryptSignals, InterruptWhileTheThirdOfFiveRuns) {
  TempDir d;
  WriteFile(d / "a.txt", "a");
  WriteFile(d / "a.vtn", "in the way");
  WriteFile(d / "b.txt", "b");
  const std::string big = Pattern(8 * kMiB);
  WriteFile(d / "c.txt", big);
  WriteFile(d / "d.txt", "d");
  WriteFile(d / "e.txt", "e");
  StopPoint read("read");
  RunOptions opts;
  read.Set(opts);
  opts.on_start = [&](pid_t pid) {
    const std::optional<std::string> reading = read.Reached();
    ASSERT_TRUE(reading.has_value());
    EXPECT_EQ(*reading, "c.txt");
    kill(pid, SIGINT);
    // Never let go on: the batch gives the held file up and ends without it.
    if (!WaitForEnd(pid, 60s)) {
      ADD_FAILURE() << "the batch did not end while its third file was held";
      read.Release();
    }
  };
  RunResult r = RunIn(d.path(), {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "a.txt", "b.txt", "c.txt", "d.txt",
                                 "e.txt"},
                      opts);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  const std::string err = Text(r.err);
  EXPECT_TRUE(Contains("\n" + err, "\nERROR: Cancellation requested - finishing current operation...\n")) << err;
  EXPECT_FALSE(Contains(err, "ERROR: \n")) << err;
  EXPECT_TRUE(Contains(err, "ERROR: a.txt: output file already exists: a.vtn (rename or move it before encrypting)\n"));
  EXPECT_TRUE(Contains(err, "ERROR: c.txt: operation cancelled (nothing was written)\n")) << err;
  EXPECT_EQ(Text(r.out), "✓ Encrypted b.txt to b.vtn [pbkdf2]\nProcessed 5 files: 1 succeeded, 2 failed, 2 cancelled\n");
  EXPECT_EQ(ReadFile(d / "a.vtn"), "in the way");
  EXPECT_EQ(ReadFile(d / "c.txt"), big);
  EXPECT_EQ(ReadFile(d / "d.txt"), "d");
  EXPECT_EQ(ReadFile(d / "e.txt"), "e");
  EXPECT_FALSE(Exists(d / "d.vtn"));
  EXPECT_FALSE(Exists(d / "e.vtn"));
  // What the message says: the cancelled file left no output of any name.
  EXPECT_EQ(ListDir(d.path()), (std::vector<std::string>{"a.txt", "a.vtn", "b.vtn", "c.txt", "d.txt", "e.txt"}));
}

// On a terminal, Ctrl+C's notice is one line with its label: the progress
// line it comes under is erased first, so the notice is never glued to the
// bar, and no empty "ERROR:" line stands before it. The run is held at the
// first file's first block and the signal sent there.
TEST(EncryptSignals, OnATerminalTheNoticeIsOneLine) {
  TempDir d;
  const std::string big = Pattern(8 * kMiB);
  WriteFile(d / "a.txt", big);
  WriteFile(d / "b.txt", "b");
  StopPoint read("read");
  RunOptions opts;
  opts.pty = true;
  opts.pty_stdout = true;
  read.Set(opts);
  // The terminal is read only once this returns: the run is left to end
  // with its file still held.
  opts.on_start = [&](pid_t pid) {
    ASSERT_TRUE(read.Reached().has_value());
    kill(pid, SIGINT);
  };
  RunResult r = RunIn(d.path(), {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "a.txt", "b.txt"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Text(r.err),
            "ERROR: Cancellation requested - finishing current operation...\n"
            "ERROR: a.txt: operation cancelled (nothing was written)\n"
            "Processed 2 files: 0 succeeded, 1 failed, 1 cancelled\n");
  // The bar was on screen when the signal came.
  EXPECT_TRUE(Contains(StripAnsi(r.err), "] 1/2 ")) << r.err;
  EXPECT_EQ(ReadFile(d / "a.txt"), big);
  EXPECT_EQ(ReadFile(d / "b.txt"), "b");
}

// Whether a SIGINT sent to the process has not been taken yet.
bool SigintPending(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("ShdPnd:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1;
  }
  return false;
}

// Once the first Ctrl+C has been taken, a second one ends the process at
// once, here while it is still securely deleting an original.
TEST(EncryptSignals, SecondInterruptEndsTheProcessAtOnce) {
  TempDir d;
  const std::string original = Pattern(256 * kMiB);
  WriteFile(d / "big.txt", original);
  // The main flow is inside the secure deletion once the original's first
  // bytes have been overwritten.
  auto overwriting = [&] {
    char head[16];
    int fd = open((d / "big.txt").c_str(), O_RDONLY);
    if (fd < 0) return true;
    const bool changed = pread(fd, head, sizeof head, 0) != sizeof head || original.compare(0, 16, head, 16) != 0;
    close(fd);
    return changed;
  };
  RunOptions opts;
  opts.on_start = [&](pid_t pid) {
    ASSERT_TRUE(WaitFor(overwriting, 60s));
    kill(pid, SIGINT);
    ASSERT_TRUE(WaitFor([&] { return !SigintPending(pid); }, 5s));
    kill(pid, SIGINT);
  };
  RunResult r = RunIn(d.path(), {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "--secure-delete", "big.txt"}, opts);
  EXPECT_EQ(r.signal, SIGINT) << r.status << Text(r.err);
}

// Killed at any moment, a batch leaves every original either untouched or
// replaced by a complete container of it, plus at most temporary files. The
// moments: while a container is being written, right after one got its name,
// and a few random ones.
TEST(EncryptSignals, KillAtAnyMomentLosesNothing) {
  std::mt19937 rng(20240611);
  struct Moment {
    const char* what;
    std::function<bool(const TempDir&)> ready;  // polled until true, then SIGKILL
  };
  auto after = [&rng](int lo, int hi) {
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(lo, hi)(rng));
    return [delay, start = std::optional<std::chrono::steady_clock::time_point>()](const TempDir&) mutable {
      if (!start) start = std::chrono::steady_clock::now();
      return std::chrono::steady_clock::now() - *start >= delay;
    };
  };
  const Moment moments[] = {
      {"mid-write", [](const TempDir& d) { return !UnfinishedOutputs(d.path()).empty(); }},
      {"just named", [](const TempDir& d) { return Exists(d / "f1.vtn"); }},
      {"random early", after(50, 1500)},
      {"random late", after(1500, 4000)},
  };
  for (const auto& m : moments) {
    SCOPED_TRACE(m.what);
    TempDir d;
    std::vector<std::string> args = {"encrypt", "--kdf", "pbkdf2", "-P", kPassword};
    for (unsigned i = 0; i < 3; ++i) {
      WriteFile(d / fmt::format("f{}.txt", i), Pattern(4 * kMiB, i));
      args.push_back(fmt::format("f{}.txt", i));
    }
    RunOptions opts;
    opts.on_start = [&](pid_t pid) {
      WaitFor([&] { return m.ready(d); }, 60s);
      kill(pid, SIGKILL);
    };
    (void)RunIn(d.path(), args, opts);
    for (unsigned i = 0; i < 3; ++i) {
      const std::string txt = fmt::format("f{}.txt", i), vtn = fmt::format("f{}.vtn", i);
      if (Exists(d / txt)) {
        EXPECT_EQ(ReadFile(d / txt), Pattern(4 * kMiB, i)) << txt;
      } else {
        EXPECT_TRUE(Exists(d / vtn)) << txt << " is gone without its container";
      }
      if (Exists(d / vtn)) {
        EXPECT_EQ(Reveal(d.path(), vtn), Pattern(4 * kMiB, i)) << vtn;
      }
    }
    for (const auto& n : ListDir(d.path())) {
      EXPECT_TRUE(n.starts_with(".vaulton-tmp-") || n.ends_with(".txt") || n.ends_with(".vtn")) << n;
    }
  }
}

// Two processes aiming at the same output name: one wins, nothing is replaced.
TEST(EncryptSignals, RacingProcessesNeverReplaceEachOther) {
  TempDir d;
  WriteFile(d / "a.txt", "from txt");
  WriteFile(d / "a.md", "from md");
  RunResult r1, r2;
  std::thread t1([&] { r1 = RunIn(d.path(), {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "a.txt"}); });
  std::thread t2([&] { r2 = RunIn(d.path(), {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "a.md"}); });
  t1.join();
  t2.join();
  ASSERT_EQ((r1.status == 0) + (r2.status == 0), 1) << r1.err << r2.err;
  const bool txt_won = r1.status == 0;
  const std::string loser_err = Text(txt_won ? r2.err : r1.err);
  EXPECT_TRUE(Contains(loser_err, "output file already exists: a.vtn") ||
              Contains(loser_err, "output file appeared during write: a.vtn"))
      << loser_err;
  EXPECT_EQ(Reveal(d.path(), "a.vtn"), txt_won ? "from txt" : "from md");
  EXPECT_EQ(ListDir(d.path()), (std::vector<std::string>{txt_won ? "a.md" : "a.txt", "a.vtn"}));
}

#ifndef VAULTON_SANITIZED
// Beyond 4 GiB through both commands (sparse input, streamed both ways).
TEST(EncryptCommand, FileBeyondFourGiBRoundTrips) {
  TempDir d;
  if (!testing::HasFreeSpace(d.path(), uint64_t{20} << 30)) GTEST_SKIP() << "needs 20 GiB of free disk";
  const off_t size = (off_t{4} << 30) + 4097;
  {
    int fd = open((d / "big.bin").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd, "tail", 4, size - 4), 4);
    close(fd);
  }
  RunOptions slow;
  slow.timeout = 900s;
  RunResult r = RunIn(d.path(), {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "--keep", "big.bin"}, slow);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(rename((d / "big.bin").c_str(), (d / "orig.bin").c_str()), 0);
  r = RunIn(d.path(), {"decrypt", "-P", kPassword, "big.vtn"}, slow);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text(r.out), "✓ Decrypted big.vtn to big.bin\n");
  std::ifstream a(d / "orig.bin", std::ios::binary), b(d / "big.bin", std::ios::binary);
  std::vector<char> ba(8 * kMiB), bb(8 * kMiB);
  off_t total = 0;
  while (a && b) {
    a.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    b.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    ASSERT_EQ(a.gcount(), b.gcount());
    ASSERT_TRUE(std::equal(ba.begin(), ba.begin() + a.gcount(), bb.begin())) << "at " << total;
    total += a.gcount();
  }
  EXPECT_EQ(total, size);
}
#endif

}  // namespace
}  // namespace vaulton::testing
