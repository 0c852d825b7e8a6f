// The standard descriptors: a closed one is never taken by a file of the
// program's own, a command whose data goes to standard output refuses to
// start without one, and data that cannot be written there fails the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fault_support.hpp"
#include "file_cmds.hpp"

namespace vaulton::testing {
namespace {

// vaulton run through the shell with `redirect` applied (">&-" closes
// standard output), in `dir`.
RunResult RunRedirected(const std::string& dir, const std::string& redirect, const std::vector<std::string>& args,
                        const std::string& stdin_path = "") {
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirect, VAULTON_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;
  opts.cwd = dir;
  opts.stdin_path = stdin_path;
  return RunProgram(argv, opts);
}

// Whether `name` in `dir` decrypts to `content`, tried on a copy.
bool OpensTo(const TempDir& dir, const std::string& name, const std::string& stored, const std::string& content) {
  TempDir copy;
  Copy(dir / name, copy / name);
  RunResult r = RunIn(copy.path(), {"decrypt", "-P", kPassword, name});
  EXPECT_EQ(r.status, 0) << Text(r.err);
  return r.status == 0 && Exists(copy / stored) && ReadFile(copy / stored) == content;
}

class StandardDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(d / "notes.txt", "line one\nline two\n");
    RunResult r = RunIn(d.path(), {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "--keep", "notes.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  TempDir d;
};

// Every command whose data goes to standard output stops with status 1 before
// reading anything when it was closed; nothing is written in its place.
TEST_F(StandardDescriptors, AClosedStandardOutputRefusesCommandsThatWriteThere) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    bool container_on_stdin;
  } rows[] = {
      {"decrypt --pipe", {"decrypt", "--pipe", "-P", kPassword}, true},
      {"encrypt --pipe", {"encrypt", "--pipe", "--kdf", "pbkdf2", "-P", kPassword}, true},
      {"decrypt -o -", {"decrypt", "-o", "-", "-P", kPassword, "notes.vtn"}, false},
      {"reveal", {"reveal", "-P", kPassword, "notes.vtn"}, false},
      {"string encrypt", {"string", "encrypt", "-P", kPassword, "--text", "hi"}, false},
      {"string decrypt", {"string", "decrypt", "-P", kPassword, "--text", "QQ=="}, false},
      {"hash", {"hash", "notes.txt"}, false},
      {"hashes", {"hashes"}, false},
      {"list", {"list", "-P", kPassword, "notes.vtn"}, false},
  };
  const std::vector<std::string> before = ListDir(d.path());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    RunResult r = RunRedirected(d.path(), ">&-", row.args, row.container_on_stdin ? d / "notes.vtn" : "");
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Text(r.err), "ERROR: standard output is closed\n");
    EXPECT_EQ(ListDir(d.path()), before);
  }
  // A command that keeps its data in files runs as usual, and what it made
  // opens: nothing meant for standard output went into it.
  WriteFile(d / "other.txt", "other");
  RunResult r = RunRedirected(d.path(), ">&- <&-", {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "other.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Exists(d / "other.txt"));
  EXPECT_TRUE(OpensTo(d, "other.vtn", "other.txt", "other"));
}

// What the standard descriptors are once the program has started, seen
// while it is held in the middle of its work: each one closed by the caller
// is open on /dev/null, so no file the program opens takes its number (the
// input, the output, a folder), and what is written there goes nowhere.
TEST_F(StandardDescriptors, ClosedOnesAreOpenOnDevNullWhileTheRunWorks) {
  const std::string content = Pattern(3 << 20, 7);
  const struct {
    const char* what;
    std::string redirect;
    std::vector<int> closed;
  } rows[] = {
      {"all three", "<&- >&- 2>&-", {0, 1, 2}},
      {"standard error", "2>&-", {2}},
      {"standard input", "<&-", {0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    WriteFile(d / "big.txt", content);
    std::map<int, std::string> seen;
    StopPoint read("read");
    RunOptions opts;
    opts.cwd = d.path();
    read.HoldIn(opts, [&](pid_t pid) {
      for (int fd = 0; fd < 8; ++fd) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/fd/{}", pid, fd), ec);
        if (!ec) seen[fd] = target.string();
      }
    });
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + row.redirect, VAULTON_BIN, "encrypt",
                                     "--kdf", "pbkdf2", "-P", kPassword, "big.txt"};
    RunResult r = RunProgram(argv, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    for (int fd : row.closed) EXPECT_EQ(seen[fd], "/dev/null") << "descriptor " << fd;
    // The input was open meanwhile, under a number of its own.
    const std::string input = std::filesystem::canonical(d.path()).string() + "/big.txt";
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const auto& e) { return e.first > 2 && e.second == input; }))
        << "the input was not open past the standard descriptors";
    EXPECT_TRUE(OpensTo(d, "big.vtn", "big.txt", content));
    std::filesystem::remove(d / "big.vtn");
  }
}

// A closed standard error is opened on /dev/null at start-up: the run goes
// as with one, only its messages are gone. The outputs are whole (no message,
// not even the live line drawn at once, went into a file of the run's own),
// the status is that of the run, and a failing run changes nothing.
TEST_F(StandardDescriptors, AClosedStandardErrorChangesNothingElse) {
  const std::string content = Pattern(3 << 20, 4);
  WriteFile(d / "other.txt", content);
  const struct {
    const char* what;
    std::string redirect;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::function<void()> check;  // for a run that succeeds
  } rows[] = {
      {"encrypt", "2>&-", {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "other.txt"}, 0,
       "✓ Encrypted other.txt to other.vtn [pbkdf2]\n",
       [&] {
         EXPECT_FALSE(Exists(d / "other.txt"));
         EXPECT_TRUE(OpensTo(d, "other.vtn", "other.txt", content));
       }},
      {"decrypt with the wrong password", "2>&-", {"decrypt", "-P", "not the password", "other.vtn"}, 1, "", nullptr},
      {"encrypt of a file that is not there", "2>&-", {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "missing.txt"},
       1, "", nullptr},
      {"decrypt, all three closed", ">&- <&- 2>&-", {"decrypt", "-P", kPassword, "other.vtn"}, 0, "",
       [&] {
         EXPECT_FALSE(Exists(d / "other.vtn"));
         EXPECT_EQ(ReadFile(d / "other.txt"), content);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto before = TreeOf(d.path());
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + row.redirect, VAULTON_BIN};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    RunOptions opts;
    opts.cwd = d.path();
    opts.env["VAULTON_TEST_PROGRESS_DELAY_MS"] = "0";
    RunResult r = RunProgram(argv, opts);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Text(r.out), row.out);
    if (row.check) {
      row.check();
    } else {
      EXPECT_EQ(TreeOf(d.path()), before);
    }
    EXPECT_EQ(TempFiles(d.path()), std::vector<std::string>{});
  }
}

// A write to standard output that fails (a full device) fails the run, also
// when the command itself let the failure pass.
TEST_F(StandardDescriptors, AFailedWriteToStandardOutputGivesStatusOne) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"hash", "notes.txt"}, std::vector<std::string>{"hashes"},
        std::vector<std::string>{"reveal", "-P", kPassword, "notes.vtn"}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = RunRedirected(d.path(), ">/dev/full", args);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(Text(r.err), "no space left on device")) << Text(r.err);
  }
  EXPECT_TRUE(Exists(d / "notes.vtn"));
}

}  // namespace
}  // namespace vaulton::testing
