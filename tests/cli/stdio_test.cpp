// The standard descriptors: a closed one is never taken by a file of the
// program's own, a command whose data goes to standard output refuses to
// start without one, and data that cannot be written there fails the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  // A command that keeps its data in files runs as usual.
  WriteFile(d / "other.txt", "other");
  RunResult r = RunRedirected(d.path(), ">&- <&-", {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "other.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Exists(d / "other.vtn"));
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
