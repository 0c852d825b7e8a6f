// The hash and hashes handlers, run in a forked child (they end the process
// on failure) with standard output and error captured.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "cli/command.hpp"
#include "format/format.hpp"
#include "process.hpp"

namespace vaulton::cli {
namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string Drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

// Runs `fn` in a child whose standard output and error are pipes, in `cwd`,
// optionally as the unprivileged user "nobody".
Outcome RunHandler(const std::function<void()>& fn, const std::string& cwd, bool unprivileged = false) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(err[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (::chdir(cwd.c_str()) != 0) ::_exit(90);
    if (unprivileged && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(91);
    }
    fn();
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  o.out = Drain(out[0]);
  o.err = Drain(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class HashCommandTest : public ::testing::Test {
 protected:
  Outcome Hash(const Args& args, bool unprivileged = false) {
    return RunHandler([&] { runHash(Command{}, args); }, dir_.path(), unprivileged);
  }
  testing::TempDir dir_;
};

TEST_F(HashCommandTest, PrintsOneSha256LinePerFile) {
  testing::WriteFile(dir_ / "empty.txt", "");
  testing::WriteFile(dir_ / "abc.txt", "abc");
  Outcome o = Hash({"empty.txt", "*.txt"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, format::HashLine("SHA256", "empty.txt", kEmptySha256) +
                       format::HashLine("SHA256", "abc.txt",
                                        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST_F(HashCommandTest, AFailedFileDoesNotStopTheOthers) {
  ::chmod(dir_.path().c_str(), 0755);
  testing::WriteFile(dir_ / "a-secret.txt", "no");
  testing::WriteFile(dir_ / "b-open.txt", "");
  ASSERT_EQ(::chmod((dir_ / "a-secret.txt").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((dir_ / "b-open.txt").c_str(), 0644), 0);
  Outcome o = Hash({"*.txt"}, /*unprivileged=*/true);
  ASSERT_NE(o.status, 91) << "cannot drop privileges";
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, format::ErrorLine("a-secret.txt: failed to open file: open a-secret.txt: permission denied"));
  EXPECT_EQ(o.out, format::HashLine("SHA256", "b-open.txt", kEmptySha256));
}

TEST_F(HashCommandTest, NothingToHash) {
  testing::WriteFile(dir_ / "target.txt", "x");
  ASSERT_EQ(::symlink("target.txt", (dir_ / "link.txt").c_str()), 0);
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"link.txt"}, format::WarningLine("link.txt: skipped (symbolic link)") + format::ErrorLine("No files to hash")},
      {{"*.none"}, format::ErrorLine("No files to hash")},
      {{"missing.txt"},
       format::WarningLine("missing.txt: lstat missing.txt: no such file or directory") +
           format::ErrorLine("No files to hash")},
      {{"target.txt", "../*.txt"},
       format::ErrorLine(R"(invalid pattern "../*.txt": path traversal not allowed in pattern: ../*.txt)")},
  };
  for (const auto& c : cases) {
    Outcome o = Hash(c.args);
    EXPECT_EQ(o.status, 1) << c.args[0];
    EXPECT_EQ(o.out, "") << c.args[0];
    EXPECT_EQ(o.err, c.err) << c.args[0];
  }
}

TEST(HashesCommandTest, ListsEveryAlgorithmAndMarksTheWeakOnes) {
  Outcome o = RunHandler([] { runHashes(Command{}, {}); }, ".");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out,
            "Available hash algorithms:\n"
            "  - blake2b256\n"
            "  - blake2b384\n"
            "  - blake2b512\n"
            "  - blake2s256\n"
            "  - blake3\n"
            "  - md4 (weak - not recommended)\n"
            "  - md5 (weak - not recommended)\n"
            "  - ripemd160\n"
            "  - sha1 (weak - not recommended)\n"
            "  - sha224\n"
            "  - sha256\n"
            "  - sha3-224\n"
            "  - sha3-256\n"
            "  - sha3-384\n"
            "  - sha3-512\n"
            "  - sha384\n"
            "  - sha512\n"
            "  - sha512-224\n"
            "  - sha512-256\n"
            "  - tiger\n"
            "  - tiger2\n");
}

// Through the binary: the command tree reaches the handlers.
TEST(HashCommandProcessTest, HashAndHashesFromTheCommandLine) {
  testing::TempDir dir;
  testing::WriteFile(dir / "empty.txt", "");
  testing::RunOptions in_dir;
  in_dir.cwd = dir.path();

  testing::RunResult r = testing::RunVaulton({"hash", "missing.txt", "*.txt"}, in_dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, format::HashLine("SHA256", "empty.txt", kEmptySha256));
  EXPECT_EQ(r.err, format::WarningLine("missing.txt: lstat missing.txt: no such file or directory"));

  r = testing::RunVaulton({"hash", "*.none"}, in_dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, format::ErrorLine("No files to hash"));

  r = testing::RunVaulton({"hashes"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Available hash algorithms:\n  - blake2b256\n")) << r.out;
  EXPECT_NE(r.out.find("  - md4 (weak - not recommended)\n"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("  - tiger2\n")) << r.out;

  r = testing::RunVaulton({"hashes", "extra"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace vaulton::cli
