// decrypt --tmpfs: the mount's size, and the whole mode driven through the
// binary, watching its output to act at the right moments.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.hpp"
#include "cli/commands/folder.hpp"
#include "container/container.hpp"
#include "memzero/memzero.hpp"
#include "support/process.hpp"

extern char** environ;

namespace vaulton::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kPassword = "tmpfs test passphrase";

// The binary with its standard output and error merged into one stream that
// the test reads as it comes: through a pipe (standard input /dev/null), or
// on a pseudo-terminal that the test can type into. An empty `runtime` leaves
// XDG_RUNTIME_DIR unset; `wrapper` runs before the binary (it must exec it).
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& cwd, const std::string& runtime, bool pty,
        const std::vector<std::string>& wrapper = {}, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv_s = wrapper;
    argv_s.push_back(VAULTON_BIN);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!kv.starts_with("VAULTON_KEY=") && !kv.starts_with("XDG_RUNTIME_DIR=")) env_s.push_back(kv);
    }
    if (!runtime.empty()) env_s.push_back("XDG_RUNTIME_DIR=" + runtime);
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    int p[2] = {-1, -1};
    if (pty) {
      pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
    } else {
      EXPECT_EQ(pipe(p), 0);
      pid_ = fork();
    }
    if (pid_ == 0) {
      if (!pty) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(p[1], 1);
        dup2(p[1], 2);
      }
      for (int fd = 3; fd < 256; ++fd) close(fd);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      DefaultSignals();
      execvpe(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    if (!pty) {
      close(p[1]);
      fd_ = p[0];
    }
  }
  ~Child() {
    if (!reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(fd_);
  }

  // Reads until `text` has appeared in the output; false when the output
  // ended or the time ran out first.
  bool WaitFor(const std::string& text, std::chrono::seconds timeout = 90s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Output().find(text) == std::string::npos) {
      if (!open_ || std::chrono::steady_clock::now() > deadline) return false;
      ReadSome();
    }
    return true;
  }
  void Type(const std::string& s) { EXPECT_EQ(write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void Signal(int sig) { kill(pid_, sig); }
  pid_t Pid() const { return pid_; }

  // Reads to the end; the exit status, or 128 + the signal that ended it.
  int Finish(std::chrono::seconds timeout = 90s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (open_ && std::chrono::steady_clock::now() < deadline) ReadSome();
    if (open_) kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // What the child wrote so far, without colours or carriage returns.
  std::string Output() const {
    std::string s = StripAnsi(raw_);
    std::erase(s, '\r');
    return s;
  }

  // What the child wrote so far, byte for byte.
  const std::string& Raw() const { return raw_; }

  // The paths of the listing ("  <path>" lines).
  std::vector<std::string> Listed() const {
    std::vector<std::string> paths;
    std::istringstream in(Output());
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("  /")) paths.push_back(line.substr(2));
    return paths;
  }

 private:
  void ReadSome() {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) return;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n > 0) raw_.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EAGAIN) open_ = false;  // EIO on a pty once the child is gone
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool open_ = true;
  bool reaped_ = false;
  std::string raw_;
};

// Whether anything is mounted on `dir` or below it.
bool IsMountPoint(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);)
    if (line.find(" " + dir + " ") != std::string::npos || line.find(" " + dir + "/") != std::string::npos)
      return true;
  return false;
}

// Waits, within a bound, until nothing is mounted on `dir` and it no longer
// exists: the guardian erases it once the process it watched is gone.
bool WaitUntilGone(const std::string& dir) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (IsMountPoint(dir) || Exists(dir)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Runs a shell script as the unprivileged second user.
int AsNobody(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                   "/bin/sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = RunProgram(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status;
}

// Containers shared by the tests, each made on first use (key derivation is
// slow) and copied into every test's own folder.
class Tmpfs : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }
  static std::string Sealed(const std::string& file) {
    struct Recipe {
      const char* file;
      const char* content;
      const char* name;
    };
    static constexpr Recipe kRecipes[] = {
        {"a.vtn", "alpha secret", "notes.txt"},
        {"b.vtn", "bravo secret", ""},  // no stored name: "b" in the mount
        {"c.vtn", "charlie secret", "notes.txt"},
        {"t.vtn", "tango secret", "tampered.txt"},
        {"evil.vtn", "evil secret", "x\x1b]0;PWNED-TITLE\az.txt"},
    };
    if (store_ == nullptr) store_ = new TempDir();
    if (!Exists(*store_ / file)) {
      for (const Recipe& s : kRecipes) {
        if (file != s.file) continue;
        auto sealed = container::encryptV6(memzero::AsBytes(std::string_view(s.content)), memzero::AsBytes(kPassword),
                                        kdf::Algorithm::kPBKDF2, s.name);
        EXPECT_TRUE(sealed) << sealed.error().message;
        if (sealed) WriteFile(*store_ / file, std::string(memzero::AsString(*sealed)));
      }
    }
    return ReadFile(*store_ / file);
  }

  void SetUp() override {
    mkdir(runtime.c_str(), 0700);
    WriteFile(dir / "bad.vtn", "too short");
  }
  // Copies the named containers into the test's folder: a file named as a
  // recipe gets its bytes wherever it lies; any other name gets b.vtn's (no
  // stored name), so ".vtn" leaves nothing once ".vtn" is taken off.
  void Use(const std::vector<std::string>& files) {
    for (const std::string& f : files) {
      std::string recipe = path::Base(f);
      if (recipe != "a.vtn" && recipe != "c.vtn" && recipe != "t.vtn" && recipe != "evil.vtn") recipe = "b.vtn";
      std::filesystem::create_directories(path::Dir(dir / f));
      WriteFile(dir / f, Sealed(recipe));
    }
  }

  std::vector<std::string> Args(std::vector<std::string> files) {
    std::vector<std::string> own;
    for (const std::string& f : files)
      if (f != "bad.vtn") own.push_back(f);
    Use(own);
    std::vector<std::string> args = {"decrypt", "--tmpfs", "--password", kPassword};
    args.insert(args.end(), files.begin(), files.end());
    return args;
  }
  // Nothing left of the mount: not mounted, no directory, nothing in the runtime folder.
  void ExpectGone(const std::string& mountDir) {
    EXPECT_FALSE(IsMountPoint(mountDir)) << mountDir;
    EXPECT_FALSE(Exists(mountDir)) << mountDir;
    EXPECT_THAT(ListDir(runtime), ElementsAre());
  }

  static TempDir* store_;
  TempDir dir;
  std::string runtime = dir / "runtime";
};
TempDir* Tmpfs::store_ = nullptr;

TEST_F(Tmpfs, FilesInRamUntilSigintThenGone) {
  Child child(Args({"a.vtn", "b.vtn", "c.vtn", "x/b.vtn", "bad.vtn", ".vtn"}), dir.path(), runtime, /*pty=*/false);
  ASSERT_TRUE(child.WaitFor("Send SIGINT (Ctrl+C) when done to unmount and erase...")) << child.Output();
  auto listed = child.Listed();
  ASSERT_EQ(listed.size(), 2u) << child.Output();
  std::string mnt = path::Dir(listed[0]);
  // A name already in the mount (stored, or the container's own) is refused
  // as an existing output is: the first keeps it, each file is listed once.
  EXPECT_THAT(listed, ElementsAre(mnt + "/notes.txt", mnt + "/b"));
  EXPECT_EQ(ReadFile(mnt + "/notes.txt"), "alpha secret");
  EXPECT_EQ(ReadFile(mnt + "/b"), "bravo secret");
  EXPECT_THAT(ListDir(mnt), ElementsAre("b", "notes.txt"));
  struct stat st;
  ASSERT_EQ(stat((mnt + "/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(mnt.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  child.Signal(SIGINT);
  EXPECT_EQ(child.Finish(), 1);
  std::string out = child.Output();
  EXPECT_THAT(out, HasSubstr("✓ Decrypted a.vtn to tmpfs\n✓ Decrypted b.vtn to tmpfs\n"
                             "ERROR: Failed to write to tmpfs: output file already exists: " + mnt + "/notes.txt\n"
                             "ERROR: Failed to write to tmpfs: output file already exists: " + mnt + "/b\n"));
  EXPECT_THAT(out, HasSubstr("ERROR: Failed to decrypt bad.vtn: "));
  EXPECT_THAT(out, HasSubstr("ERROR: Failed to write to tmpfs: filename cannot be empty\n"));
  EXPECT_THAT(out, HasSubstr("\nDecrypted files are available at:\n  " + listed[0] + "\n  " + listed[1] + "\n\n"));
  EXPECT_THAT(out, HasSubstr("These files exist only in RAM and will be securely erased.\n"));
  EXPECT_THAT(out, HasSubstr("✓ Unmounting tmpfs - all decrypted data erased from RAM\n"));
  EXPECT_THAT(out, HasSubstr("ERROR: 4 of 6 files failed to decrypt to tmpfs\n"));
  ExpectGone(mnt);
  EXPECT_TRUE(Exists(dir / "a.vtn")) << "encrypted files are only read";
}

// A name that would retitle the terminal, stored in a container or as the
// container's own, is written into the mount as it is and shown escaped.
TEST_F(Tmpfs, NamesReachTheTerminalEscaped) {
  const std::string own = "y\x1b]0;OWN-TITLE\a.vtn";
  Child child(Args({"a.vtn", "evil.vtn", own}), dir.path(), runtime, /*pty=*/false);
  ASSERT_TRUE(child.WaitFor("Send SIGINT")) << child.Output();
  std::string mnt = path::Dir(child.Listed().at(0));
  EXPECT_EQ(ReadFile(mnt + "/x\x1b]0;PWNED-TITLE\az.txt"), "evil secret");
  EXPECT_EQ(ReadFile(mnt + "/y\x1b]0;OWN-TITLE\a"), "bravo secret");
  child.Signal(SIGINT);
  EXPECT_EQ(child.Finish(), 0) << child.Output();
  EXPECT_EQ(child.Raw().find('\x1b' + std::string("]0;")), std::string::npos) << child.Output();
  EXPECT_EQ(child.Raw().find('\a'), std::string::npos);
  EXPECT_THAT(child.Output(), HasSubstr("PWNED-TITLE"));
  EXPECT_THAT(child.Output(), HasSubstr("OWN-TITLE"));
  ExpectGone(mnt);
}

TEST_F(Tmpfs, SigtermEndsTheWaitToo) {
  Child child(Args({"a.vtn"}), dir.path(), runtime, /*pty=*/false);
  ASSERT_TRUE(child.WaitFor("Send SIGINT")) << child.Output();
  std::string mnt = path::Dir(child.Listed().at(0));
  EXPECT_EQ(ReadFile(mnt + "/notes.txt"), "alpha secret");
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Finish(), 0) << child.Output();
  EXPECT_THAT(child.Output(), HasSubstr("✓ Unmounting tmpfs - all decrypted data erased from RAM\n"));
  ExpectGone(mnt);
}

TEST_F(Tmpfs, EnterAtAConsoleEndsTheRun) {
  Child child(Args({"b.vtn"}), dir.path(), runtime, /*pty=*/true);
  ASSERT_TRUE(child.WaitFor("Press Enter when done to unmount and erase...")) << child.Output();
  std::string mnt = path::Dir(child.Listed().at(0));
  EXPECT_EQ(ReadFile(mnt + "/b"), "bravo secret");
  child.Type("\r");
  EXPECT_EQ(child.Finish(), 0) << child.Output();
  EXPECT_THAT(child.Output(), HasSubstr("✓ Unmounting tmpfs - all decrypted data erased from RAM\n"));
  ExpectGone(mnt);
}

TEST_F(Tmpfs, SignalDuringDecryptionStillErasesEverything) {
  Child child(Args({"a.vtn", "b.vtn", "c.vtn"}), dir.path(), runtime, /*pty=*/false);
  ASSERT_TRUE(child.WaitFor("Decrypted a.vtn to tmpfs")) << child.Output();
  child.Signal(SIGTERM);  // b.vtn is being decrypted now, unless this machine is very slow to tell us
  const int status = child.Finish();
  if (child.Output().find("Send SIGINT") == std::string::npos) {
    EXPECT_EQ(status, 128 + SIGTERM);  // erased, then ended by the signal
    EXPECT_THAT(child.Output(), HasSubstr("Interrupted"));
    EXPECT_THAT(child.Output(), ::testing::Not(HasSubstr("Decrypted c.vtn")));
  }
  // Whenever the signal came, nothing decrypted is left behind: the mount
  // was made in this run's own runtime folder.
  EXPECT_THAT(ListDir(runtime), ElementsAre());
  EXPECT_FALSE(IsMountPoint(runtime));
}

// SIGKILL gives vaulton no chance to clean up: its guardian erases the mount
// (a tmpfs of its own as root, a private folder in /dev/shm otherwise).
TEST_F(Tmpfs, SigkillWhileWaitingLeavesNothingAtThePrintedPath) {
  struct Row {
    const char* what;
    bool unprivileged;
  } rows[] = {{"as this user", false}, {"in the fallback folder of an unprivileged user", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> wrapper;
    std::string runtime_env = runtime;
    if (row.unprivileged) {
      // No XDG_RUNTIME_DIR: the private folder goes to /dev/shm.
      runtime_env.clear();
      if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed to drop root";
        wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        chmod(dir.path().c_str(), 0755);
      }
    }
    auto args = Args({"a.vtn"});
    chmod((dir / "a.vtn").c_str(), 0644);
    Child child(args, dir.path(), runtime_env, /*pty=*/false, wrapper);
    ASSERT_TRUE(child.WaitFor("Send SIGINT")) << child.Output();
    std::string mnt = path::Dir(child.Listed().at(0));
    if (row.unprivileged) {
      EXPECT_EQ(path::Dir(mnt), "/dev/shm");
    }
    EXPECT_EQ(ReadFile(mnt + "/notes.txt"), "alpha secret");
    child.Signal(SIGKILL);
    EXPECT_EQ(child.Finish(), 128 + SIGKILL);
    EXPECT_TRUE(WaitUntilGone(mnt)) << mnt;
    EXPECT_THAT(ListDir(runtime), ElementsAre());
  }
}

// Run as root with a runtime folder another user can write to (su without
// "-", sudo -E), the folder made for the mount is swapped for a link by that
// user, before anything is open on it or before the mount is made on it: the
// run fails, and nothing is mounted or written where the link leads.
TEST_F(Tmpfs, SwappedMountFolderFailsTheRunCleanly) {
  ASSERT_EQ(geteuid(), 0u) << "the race needs root's mount and a second user";
  chmod(dir.path().c_str(), 0755);
  chmod(runtime.c_str(), 0777);  // root's, but others may write
  std::string target = dir / "target";
  mkdir(target.c_str(), 0755);
  ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
  struct Row {
    const char* point;
    const char* message;
  } rows[] = {
      {"created", ": is a symbolic link (not followed)\n"},
      {"opened", ": the directory was replaced before the mount was made\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.point);
    StopPoint stop(row.point);
    Child child(Args({"a.vtn"}), dir.path(), runtime, /*pty=*/false, {}, {stop.Env()});
    const std::string made = stop.Reached().value_or("");
    ASSERT_EQ(path::Dir(made), runtime) << child.Output();
    const std::string stolen = runtime + "/stolen-" + row.point;
    AsNobody("mv \"$1\" \"$2\" && ln -s \"$3\" \"$1\"", {made, stolen, target});
    stop.Release();
    EXPECT_EQ(child.Finish(), 1);
    EXPECT_THAT(child.Output(), HasSubstr("ERROR: failed to create secure tmpfs mount: "));
    EXPECT_THAT(child.Output(), HasSubstr(row.message));
    EXPECT_THAT(child.Output(), ::testing::Not(HasSubstr("Decrypted a.vtn")));
    EXPECT_THAT(ListDir(target), ElementsAre()) << "nothing landed where the link leads";
    EXPECT_FALSE(IsMountPoint(target));
    EXPECT_FALSE(IsMountPoint(runtime));
    EXPECT_THAT(ListDir(stolen), ElementsAre());
    unlink(made.c_str());
  }
}

// SIGKILL once the folder for the mount exists, before the mount is made:
// the guardian was told of it before it was made, and removes it.
TEST_F(Tmpfs, SigkillBeforeTheMountLeavesNoFolder) {
  for (const char* point : {"created", "opened"}) {
    SCOPED_TRACE(point);
    StopPoint stop(point);
    Child child(Args({"a.vtn"}), dir.path(), runtime, /*pty=*/false, {}, {stop.Env()});
    const std::string made = stop.Reached().value_or("");
    ASSERT_EQ(path::Dir(made), runtime) << child.Output();
    EXPECT_TRUE(Exists(made));
    child.Signal(SIGKILL);
    EXPECT_EQ(child.Finish(), 128 + SIGKILL);
    EXPECT_TRUE(WaitUntilGone(made)) << made;
    EXPECT_THAT(ListDir(runtime), ElementsAre());
  }
}

// The guardian ended first: nothing would erase the mount if vaulton were
// killed next, so vaulton erases it now and stops.
TEST_F(Tmpfs, GuardianEndingFirstErasesAndStops) {
  StopPoint stop("guarded");
  Child child(Args({"a.vtn"}), dir.path(), runtime, /*pty=*/false, {}, {stop.Env()});
  const pid_t guardian = static_cast<pid_t>(std::stol("0" + stop.Reached().value_or("")));
  ASSERT_GT(guardian, 0) << child.Output();
  stop.Release();
  ASSERT_TRUE(child.WaitFor("Send SIGINT")) << child.Output();
  std::string mnt = path::Dir(child.Listed().at(0));
  ASSERT_EQ(kill(guardian, SIGKILL), 0);
  EXPECT_EQ(child.Finish(), 1);
  EXPECT_THAT(child.Output(), HasSubstr("ERROR: The guardian process ended: tmpfs unmounted and decrypted data erased\n"));
  EXPECT_THAT(child.Output(), ::testing::Not(HasSubstr("Unmounting tmpfs")));
  ExpectGone(mnt);
}

// The line that says the data is erased comes only once it is: with another
// file system mounted inside (which is not wiped), the run says what failed
// and ends with status 1.
TEST_F(Tmpfs, UnmountThatFailsIsAnErrorNotASuccess) {
  ASSERT_EQ(geteuid(), 0u) << "a bind mount needs root";
  TempDir precious;
  WriteFile(precious / "keep.txt", "not the mount's");
  Child child(Args({"a.vtn"}), dir.path(), runtime, /*pty=*/false);
  ASSERT_TRUE(child.WaitFor("Send SIGINT")) << child.Output();
  std::string mnt = path::Dir(child.Listed().at(0));
  ASSERT_EQ(mkdir((mnt + "/bound").c_str(), 0700), 0);
  ASSERT_EQ(mount(precious.path().c_str(), (mnt + "/bound").c_str(), nullptr, MS_BIND, nullptr), 0);
  child.Signal(SIGINT);
  EXPECT_EQ(child.Finish(), 1);
  EXPECT_THAT(child.Output(), HasSubstr("ERROR: Failed to unmount tmpfs: erase " + mnt +
                                        "/bound: another file system is mounted there\n"));
  EXPECT_THAT(child.Output(), ::testing::Not(HasSubstr("Unmounting tmpfs")));
  EXPECT_EQ(ReadFile(precious / "keep.txt"), "not the mount's");
  ExpectGone(mnt);
}

// A container that fails leaves nothing under its name in the mount, and
// the message says which part failed: damaged content once the header has
// opened (the key is right), else the one message a wrong key gets.
TEST_F(Tmpfs, TamperedFileLeavesNothingUnderItsNameInTheMount) {
  constexpr const char* kDamaged =
      "the key is right, but the content fails its check: the file is damaged or was changed";
  constexpr const char* kFailure = "decryption failed (wrong password or tampered file)";
  // Three pieces of content, sealed under this test's password and under another.
  std::string big;
  for (size_t i = 0; big.size() < (size_t{3} << 20); ++i) big += fmt::format("line {} of the tampered file\n", i);
  auto seal = [&](std::string_view password) {
    auto sealed = container::encryptV6(memzero::AsBytes(big), memzero::AsBytes(password), kdf::Algorithm::kPBKDF2,
                                       "tampered.txt");
    EXPECT_TRUE(sealed) << sealed.error().message;
    return sealed ? std::string(memzero::AsString(*sealed)) : std::string();
  };
  const std::string three_pieces = seal(kPassword);
  const std::string other_key = seal("another passphrase");
  auto flipped = [](std::string bytes, size_t offset) {
    bytes[offset] ^= 1;
    return bytes;
  };
  const std::string small = Sealed("t.vtn");
  const struct {
    const char* what;
    std::string bytes;
    const char* message;
  } cases[] = {
      // The content's tag: every byte of plaintext has been written by the time it fails.
      {"tag of a small container", flipped(small, small.size() - 1), kDamaged},
      {"middle of the content", flipped(three_pieces, three_pieces.size() / 2), kDamaged},
      {"header", flipped(three_pieces, 60), kFailure},
      {"wrong key", other_key, kFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto args = Args({"a.vtn", "t.vtn"});
    WriteFile(dir / "t.vtn", c.bytes);
    Child child(args, dir.path(), runtime, /*pty=*/false);
    ASSERT_TRUE(child.WaitFor("Send SIGINT")) << child.Output();
    std::string mnt = path::Dir(child.Listed().at(0));
    EXPECT_THAT(child.Listed(), ElementsAre(mnt + "/notes.txt"));
    EXPECT_THAT(child.Output(), HasSubstr(fmt::format("ERROR: Failed to decrypt t.vtn: {}\n", c.message)));
    EXPECT_THAT(ListDir(mnt), ElementsAre("notes.txt")) << "no tampered.txt, no temporary file";
    child.Signal(SIGINT);
    EXPECT_EQ(child.Finish(), 1);
    ExpectGone(mnt);
  }
}

// The size check comes before anything is read or mounted, also for sizes
// whose 120 percent does not fit in 64 bits.
TEST_F(Tmpfs, HugeSparseInputIsRefusedBeforeAnythingIsMounted) {
  WriteFile(dir / "huge.vtn", "");
  ASSERT_EQ(truncate((dir / "huge.vtn").c_str(), off_t{64} << 30), 0);
  // 120 times this size is 2^64 + 104 bytes; only a RAM-backed file system
  // holds a file that large.
  std::string wraps = "/dev/shm/vaulton-test-wraps-XXXXXX";
  int fd = mkstemp(wraps.data());
  ASSERT_GE(fd, 0);
  const bool sparse = ftruncate(fd, 153722867280912931) == 0;
  close(fd);
  struct Row {
    std::string file;
    std::string size;
  } rows[] = {{"huge.vtn", "78644"}, {wraps, "175921860445"}};
  for (const Row& row : rows) {
    if (row.file == wraps && !sparse) continue;
    SCOPED_TRACE(row.file);
    Child child({"decrypt", "--tmpfs", "--password", kPassword, row.file}, dir.path(), runtime, /*pty=*/false);
    EXPECT_EQ(child.Finish(60s), 1);
    EXPECT_THAT(child.Output(), HasSubstr("ERROR: total file size (~" + row.size +
                                          " MB) exceeds maximum tmpfs size (512 MB). Use regular decryption "
                                          "instead\n"));
    EXPECT_THAT(child.Output(), ::testing::Not(HasSubstr("Failed to decrypt")));
    EXPECT_THAT(ListDir(runtime), ElementsAre()) << "nothing was mounted";
  }
  unlink(wraps.c_str());
}

TEST_F(Tmpfs, NothingDecryptedMeansNoWait) {
  Child child(Args({"bad.vtn"}), dir.path(), runtime, /*pty=*/false);
  EXPECT_EQ(child.Finish(60s), 1);
  EXPECT_THAT(child.Output(), HasSubstr("ERROR: no files were successfully decrypted\n"));
  EXPECT_THAT(child.Output(), ::testing::Not(HasSubstr("Send SIGINT")));
  EXPECT_THAT(ListDir(runtime), ElementsAre());
}

// The files as the collection hands them on: each looked up once, a
// missing one without a status.
std::vector<job::Named> Named(const std::vector<std::string>& paths) {
  std::vector<job::Named> out;
  for (const std::string& p : paths) out.push_back(job::Named::Open(p).value_or(job::Named(p)));
  return out;
}

TEST(TmpfsSize, FromTheEncryptedSizes) {
  TempDir t;
  auto sparse = [&](const std::string& name, off_t mib) {
    std::string p = t / name;
    WriteFile(p, "");
    EXPECT_EQ(truncate(p.c_str(), mib * 1024 * 1024), 0);
    return p;
  };
  std::string zero = sparse("zero", 0), five = sparse("five", 5), hundred = sparse("hundred", 100);
  std::string big = sparse("big", 326), one = sparse("one", 1);
  struct Case {
    std::vector<std::string> files;
    int want;
  } cases[] = {
      {{zero}, 10},
      {{five}, 10},
      {{hundred}, 121},
      {{big, hundred}, 512},  // 426 MiB
      {{big, hundred, t / "missing"}, 10},
  };
  for (const auto& c : cases) {
    auto size = cli::calculateTmpfsSizeMB(Named(c.files));
    ASSERT_TRUE(size) << size.error().message;
    EXPECT_EQ(*size, c.want) << c.files.size();
  }
  auto over = cli::calculateTmpfsSizeMB(Named({big, hundred, one}));  // 427 MiB
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message,
            "total file size (~513 MB) exceeds maximum tmpfs size (512 MB). Use regular decryption instead");
}

}  // namespace
}  // namespace vaulton::testing
