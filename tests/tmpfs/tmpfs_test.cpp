#include "tmpfs/tmpfs.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.hpp"
#include "memzero/memzero.hpp"
#include "support/fs.hpp"
#include "tmpfs/guardian.hpp"
#include "tmpfs/mount.hpp"

namespace vaulton::tmpfs {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using memzero::AsBytes;
using testing::Exists;
using testing::TempDir;

std::string Read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
mode_t Mode(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
// Writes `data` into the mount as a file named `name`, the way the program
// does: a pending file, placed once complete.
Result<std::string> WriteInto(const SecureMount& m, std::string_view name, std::string_view data) {
  VTN_ASSIGN_OR_RETURN(PendingFile file, m.CreatePending());
  VTN_TRY(file.Write(AsBytes(data)));
  return file.Place(name);
}

// A private folder in a RAM-backed file system, made by the program's own
// fallback for a user who may not mount: a fresh folder inside `ram`.
SecureMount RamFolder(const std::string& ram) {
  auto m = MountInRamDirectory(10, std::vector<std::string>{ram});
  EXPECT_TRUE(m) << m.error().message;
  return std::move(*m);
}

// The mount options of `dir` in /proc/self/mountinfo, or "" when it is not a mount point.
std::string MountInfo(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string id, parent, dev, root, point;
    ls >> id >> parent >> dev >> root >> point;
    if (point == dir) return line;
  }
  return "";
}

TEST(PlaceName, Rules) {
  umask(022);
  TempDir shm("/dev/shm");
  SecureMount m = RamFolder(shm.path());
  const std::string dir = m.Path;
  struct Case {
    std::string name;
    std::string message;  // empty: written
  } cases[] = {
      {"", "filename cannot be empty"},
      {"/etc/passwd", "absolute paths are not allowed: /etc/passwd"},
      {".", "filename cannot be '.'"},
      {"a/..", "filename cannot be '.'"},
      {"..", "path traversal not allowed: .."},
      {"../x", "path traversal not allowed: ../x"},
      {"a/../../x", "path traversal not allowed: a/../../x"},
      {"..x", ""},
      {"plain.txt", ""},
      {"sub/deeper/x.txt", ""},
  };
  for (const auto& c : cases) {
    auto r = WriteInto(m, c.name, "data of " + c.name);
    if (!c.message.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.message);
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, dir + "/" + c.name);
    EXPECT_EQ(Read(*r), "data of " + c.name);
    EXPECT_EQ(Mode(*r), 0600u);
  }
  EXPECT_EQ(Mode(dir + "/sub"), 0700u);
  EXPECT_EQ(Mode(dir + "/sub/deeper"), 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 3);

  // The same name again is refused; what is there stays.
  auto again = WriteInto(m, "plain.txt", "new");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "output file already exists: " + dir + "/plain.txt");
  EXPECT_EQ(Read(dir + "/plain.txt"), "data of plain.txt");

  // A file where a directory is needed.
  auto r = WriteInto(m, "plain.txt/x", "x");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, ::testing::StartsWith("failed to create directory: mkdir "));

  // A link on the way is not followed, even to a folder.
  TempDir elsewhere;
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (dir + "/link").c_str()), 0);
  EXPECT_FALSE(WriteInto(m, "link/x", "x"));
  EXPECT_FALSE(WriteInto(m, "link", "x"));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_TRUE(m.Unmount());
}

TEST(Mount, SizeMustBePositive) {
  for (int size : {0, -5}) {
    auto m = Mount(size);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, fmt::format("tmpfs size must be positive, got {} MB", size));
  }
  EXPECT_TRUE(NotSupported().Is(Code::kNotSupported));
}

TEST(Mount, RealTmpfsIsPrivateAndGoneAfterUnmount) {
  TempDir runtime;
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  auto m = Mount(10);
  unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(m) << m.error().message;
  if (MountInfo(m->Path).empty()) {
    ASSERT_TRUE(m->Unmount());
    GTEST_SKIP() << "mounting is not permitted here (the fallback folder was used)";
  }
  EXPECT_EQ(path::Dir(m->Path), runtime.path());
  struct statfs sfs;
  ASSERT_EQ(statfs(m->Path.c_str(), &sfs), 0);
  EXPECT_EQ(sfs.f_type, static_cast<decltype(sfs.f_type)>(TMPFS_MAGIC));
  EXPECT_EQ(static_cast<uint64_t>(sfs.f_blocks) * sfs.f_bsize, 10u * 1024 * 1024);
  EXPECT_EQ(Mode(m->Path), 0700u);
  std::string info = MountInfo(m->Path);
  EXPECT_THAT(info, HasSubstr("nosuid"));
  EXPECT_THAT(info, HasSubstr("nodev"));
  EXPECT_THAT(info, HasSubstr("noexec"));

  auto written = WriteInto(*m, "secret.txt", "plaintext");
  ASSERT_TRUE(written);
  struct stat file_st, top_st;
  ASSERT_EQ(lstat(written->c_str(), &file_st), 0);
  ASSERT_EQ(lstat(m->Path.c_str(), &top_st), 0);
  EXPECT_EQ(file_st.st_dev, top_st.st_dev) << "in the tmpfs, not in the folder under it";
  // An open file keeps the mount busy: unmounting still succeeds (detached).
  int fd = open(written->c_str(), O_RDONLY);
  ASSERT_TRUE(m->Unmount());
  EXPECT_EQ(MountInfo(m->Path), "");
  EXPECT_FALSE(Exists(m->Path));
  char buf[16] = {};
  EXPECT_EQ(read(fd, buf, sizeof buf), 9);
  EXPECT_EQ(std::string(buf, 9), std::string(9, '\0')) << "the file was overwritten before removal";
  close(fd);
  EXPECT_TRUE(m->Unmount()) << "a second unmount does nothing";
}

// A runtime folder of another user (root run through su or sudo -E) is never
// where the mount is made: its owner could swap the directory for a link.
TEST(Mount, AnotherUsersFolderIsNoPlaceForTheMount) {
  TempDir theirs;
  ASSERT_EQ(chown(theirs.path().c_str(), 65534, 65534), 0);
  auto refused = MountTmpfs(10, theirs.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, theirs.path() + ": owned by another user (uid 65534)");
  auto none = MountInRamDirectory(10, std::vector<std::string>{theirs.path()});
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message, HasSubstr(theirs.path() + ": owned by another user (uid 65534)"));

  setenv("XDG_RUNTIME_DIR", theirs.path().c_str(), 1);
  auto m = Mount(10);
  unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_NE(path::Dir(m->Path), theirs.path());
  EXPECT_TRUE(fs::is_empty(theirs.path()));
  ASSERT_TRUE(m->Unmount());
  EXPECT_FALSE(Exists(m->Path));
}

// Another file system mounted inside the mount (a bind mount of someone's
// folder) is not wiped with it, and the unmount step says it did not finish.
TEST(Mount, NeverWipesAFileSystemMountedInside) {
  TempDir runtime, precious;
  std::ofstream(precious / "keep.txt") << "not the mount's";
  auto m = MountTmpfs(10, runtime.path());
  if (!m && m.error().errnum == EPERM) GTEST_SKIP() << "mounting is not permitted here";
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_TRUE(WriteInto(*m, "inside/secret.txt", "plaintext"));
  fs::create_directory(m->Path + "/bound");
  ASSERT_EQ(mount(precious.path().c_str(), (m->Path + "/bound").c_str(), nullptr, MS_BIND, nullptr), 0);
  auto s = m->Unmount();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "erase " + m->Path + "/bound: another file system is mounted there");
  EXPECT_EQ(Read(precious / "keep.txt"), "not the mount's");
  EXPECT_EQ(MountInfo(m->Path), "") << "detached all the same";
  EXPECT_EQ(MountInfo(m->Path + "/bound"), "");
  EXPECT_FALSE(Exists(m->Path));
}

TEST(Mount, FallbackDirectoryInRam) {
  TempDir disk;  // not RAM-backed
  std::vector<std::string> candidates = {"/nonexistent-vaulton", disk.path(), "/dev/shm"};
  auto m = MountInRamDirectory(10, candidates);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(path::Dir(m->Path), "/dev/shm");
  EXPECT_EQ(Mode(m->Path), 0700u);
  ASSERT_TRUE(WriteInto(*m, "sub/a.txt", "plaintext"));
  ASSERT_TRUE(m->Unmount());
  EXPECT_FALSE(Exists(m->Path));

  auto none = MountInRamDirectory(10, std::vector<std::string>{disk.path()});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "no RAM-backed directory with 10 MB free (" + disk.path() + ": not a RAM-backed file system)");
  auto small = MountInRamDirectory(1 << 30, std::vector<std::string>{"/dev/shm"});
  ASSERT_FALSE(small);
  EXPECT_THAT(small.error().message, HasSubstr("/dev/shm: only "));
}

TEST(Mount, EraseOverwritesBeforeRemoving) {
  // A second name for the file, outside the erased tree, shows what its bytes became.
  TempDir shm("/dev/shm");
  SecureMount m = RamFolder(shm.path());
  const std::string tree = m.Path;
  ASSERT_TRUE(WriteInto(m, "ro/secret", "plaintext!"));
  ASSERT_EQ(link((tree + "/ro/secret").c_str(), (shm / "witness").c_str()), 0);
  chmod((tree + "/ro/secret").c_str(), 0400);
  chmod((tree + "/ro").c_str(), 0500);
  symlink("/etc/passwd", (tree + "/link").c_str());
  auto dir = vaulton::fs::Dir::Open(tree);
  ASSERT_TRUE(dir);
  ASSERT_TRUE(EraseContents(*dir));
  EXPECT_EQ(Read(shm / "witness"), std::string(10, '\0'));
  EXPECT_TRUE(fs::is_empty(tree));
  EXPECT_FALSE(Read("/etc/passwd").empty());
}

TEST(MountSizeMB, NeverWrapsAround) {
  constexpr uint64_t kMiB = 1024 * 1024;
  struct Case {
    uint64_t bytes;
    uint64_t mb;
  } cases[] = {
      {0, 10},
      {5 * kMiB, 10},
      {100 * kMiB, 121},
      {426 * kMiB, 512},
      {427 * kMiB, 513},
      {uint64_t{64} << 30, 78644},
      // 120 times this is 2^64 + 104: a 64-bit product would make it 1 MB.
      {153722867280912931, 175921860445},
      {UINT64_MAX, 21110623253300},
  };
  for (const auto& c : cases) EXPECT_EQ(MountSizeMB(c.bytes), c.mb) << c.bytes;
}

// The one temporary file in `dir` (a file being written), or "".
std::string TempFileIn(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".vaulton-tmp-")) return e.path().string();
  return "";
}

TEST(PendingFile, NamedOnlyWhenPlacedAndErasedOtherwise) {
  TempDir shm("/dev/shm");
  auto m = std::make_optional(RamFolder(shm.path()));
  const std::string root = m->Path;
  ASSERT_TRUE(WriteInto(*m, "old.txt", "old plaintext"));
  {
    auto file = m->CreatePending();
    ASSERT_TRUE(file) << file.error().message;
    ASSERT_TRUE(file->Write(AsBytes("new ")));
    ASSERT_TRUE(file->Write(AsBytes("plaintext")));
    std::string temp = TempFileIn(root);
    ASSERT_NE(temp, "");
    EXPECT_EQ(Mode(temp), 0600u);
    auto placed = file->Place("sub/new.txt");
    ASSERT_TRUE(placed) << placed.error().message;
    EXPECT_EQ(*placed, root + "/sub/new.txt");
  }
  EXPECT_EQ(Read(root + "/sub/new.txt"), "new plaintext");
  EXPECT_EQ(Mode(root + "/sub/new.txt"), 0600u);
  EXPECT_EQ(TempFileIn(root), "");

  // Never placed (a refused name, a name already taken, or no Place at all):
  // wiped and removed, and what was there stays as it was.
  for (const char* name : std::initializer_list<const char*>{"", "../x", "old.txt", "sub/new.txt", nullptr}) {
    SCOPED_TRACE(name ? name : "no Place");
    std::string witness = shm / "witness";
    {
      auto file = m->CreatePending();
      ASSERT_TRUE(file);
      ASSERT_TRUE(file->Write(AsBytes("unverified")));
      ASSERT_EQ(link(TempFileIn(root).c_str(), witness.c_str()), 0);
      if (name != nullptr) {
        auto placed = file->Place(name);
        ASSERT_FALSE(placed);
        if (std::string_view(name).ends_with(".txt")) {
          EXPECT_EQ(placed.error().message, "output file already exists: " + root + "/" + name);
        }
      }
    }
    EXPECT_EQ(Read(witness), std::string(10, '\0'));
    unlink(witness.c_str());
  }
  EXPECT_EQ(Read(root + "/old.txt"), "old plaintext");
  EXPECT_EQ(Read(root + "/sub/new.txt"), "new plaintext");
  EXPECT_EQ(TempFileIn(root), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator{}), 2);
}

// A directory in /dev/shm named as Mount names them, with a file in it.
std::string FilledMountDir(const TempDir& parent) {
  std::string dir = testing::MakeUniqueDir(parent.path(), "vaulton-tmpfs-");
  if (dir.empty()) return "";
  std::ofstream(dir + "/secret.txt") << "plaintext";
  return dir;
}

// Waits for the guardian to end, leaving it to be reaped by its owner.
bool GuardianEnded(pid_t pid) {
  siginfo_t info = {};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0 && info.si_code == CLD_EXITED;
}

TEST(Guardian, ErasesWhenVaultonIsGoneOrOnSigterm) {
  TempDir shm("/dev/shm");
  std::string lost = FilledMountDir(shm), killed = FilledMountDir(shm), done = FilledMountDir(shm);
  std::string forgotten = FilledMountDir(shm);
  std::string foreign = shm / "not-ours";
  fs::create_directory(foreign);

  {
    // The channel closes without "done": whatever ended vaulton, it is gone.
    auto g = Guardian::Start(VAULTON_BIN);
    ASSERT_TRUE(g) << g.error().message;
    ASSERT_TRUE(g->Watch(lost, Kind::kDirectory));
    ASSERT_TRUE(g->Watch(foreign, Kind::kDirectory));
    ASSERT_TRUE(g->Watch(forgotten, Kind::kDirectory));
    g->Forget(forgotten);  // not made after all: whatever has that name is not ours
    // Signals from a terminal or a pipe do not end it before its work.
    for (int sig : {SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) kill(g->Pid(), sig);
  }
  EXPECT_FALSE(Exists(lost));
  EXPECT_TRUE(Exists(foreign)) << "only directories named as mounts are erased";
  EXPECT_EQ(Read(forgotten + "/secret.txt"), "plaintext");

  auto g = Guardian::Start(VAULTON_BIN);
  ASSERT_TRUE(g) << g.error().message;
  ASSERT_TRUE(g->Watch(killed, Kind::kDirectory));
  ASSERT_EQ(kill(g->Pid(), SIGTERM), 0);  // "erase now", vaulton still running
  ASSERT_TRUE(GuardianEnded(g->Pid()));
  EXPECT_FALSE(Exists(killed));

  auto normal = Guardian::Start(VAULTON_BIN);
  ASSERT_TRUE(normal);
  ASSERT_TRUE(normal->Watch(done, Kind::kDirectory));
  normal->Done();
  EXPECT_EQ(Read(done + "/secret.txt"), "plaintext") << "after a normal end vaulton erased it itself";
}

TEST(Guardian, ErasesAndUnmountsARealMount) {
  TempDir runtime;
  auto g = Guardian::Start(VAULTON_BIN);
  ASSERT_TRUE(g) << g.error().message;
  std::vector<std::string> told;
  Announce announce;
  announce.watch = [&](const std::string& dir, Kind kind) {
    told.push_back(dir);
    EXPECT_FALSE(Exists(dir)) << "told before it is made";
    return g->Watch(dir, kind);
  };
  auto m = MountTmpfs(10, runtime.path(), announce);
  if (!m && m.error().errnum == EPERM) GTEST_SKIP() << "mounting is not permitted here";
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_THAT(told, ::testing::ElementsAre(m->Path));
  ASSERT_TRUE(WriteInto(*m, "secret.txt", "plaintext"));
  ASSERT_NE(MountInfo(m->Path), "");
  ASSERT_EQ(kill(g->Pid(), SIGTERM), 0);
  ASSERT_TRUE(GuardianEnded(g->Pid()));
  EXPECT_EQ(MountInfo(m->Path), "");
  EXPECT_FALSE(Exists(m->Path));
}

// The bits of one signal set line ("SigIgn:\t0000000000001000") of
// /proc/<pid>/status.
uint64_t SignalSet(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1), nullptr, 16);
  return ~uint64_t{0};
}
uint64_t Bit(int sig) { return uint64_t{1} << (sig - 1); }

// Whatever vaulton ignores or blocks, the guardian starts from the defaults:
// it ignores only what a terminal or a pipe sends and blocks only the
// SIGTERM it reads.
TEST(Guardian, StartsWithDefaultSignalHandling) {
  struct sigaction ignore = {}, was_xfsz = {}, was_usr1 = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &was_xfsz);
  sigaction(SIGUSR1, &ignore, &was_usr1);
  sigset_t block, was_mask;
  sigemptyset(&block);
  for (int sig : {SIGUSR2, SIGALRM, SIGINT}) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &was_mask);
  auto g = Guardian::Start(VAULTON_BIN);
  pthread_sigmask(SIG_SETMASK, &was_mask, nullptr);
  sigaction(SIGXFSZ, &was_xfsz, nullptr);
  sigaction(SIGUSR1, &was_usr1, nullptr);
  ASSERT_TRUE(g) << g.error().message;
  // The two signals below SIGRTMIN belong to the C library, which lets no
  // program change them: they are whatever the test was started with.
  const uint64_t libc_own = Bit(SIGRTMIN - 1) | Bit(SIGRTMIN - 2);
  EXPECT_EQ(SignalSet(g->Pid(), "SigIgn") & ~libc_own, Bit(SIGINT) | Bit(SIGHUP) | Bit(SIGQUIT) | Bit(SIGPIPE));
  EXPECT_EQ(SignalSet(g->Pid(), "SigBlk") & ~libc_own, Bit(SIGTERM));
  g->Done();
}

TEST(Guardian, StartFailsWhenItCannotRun) {
  auto g = Guardian::Start("/nonexistent/vaulton");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message, "failed to start guardian: exec /nonexistent/vaulton: no such file or directory");
}

TEST(Mount, GuardianEraseRemovesTheFolderItselfButNeverALink) {
  TempDir shm("/dev/shm");
  std::string tree = FilledMountDir(shm);
  std::string link = shm / "vaulton-tmpfs-link";
  symlink(tree.c_str(), link.c_str());
  auto refused = Erase(link, Kind::kDirectory);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "erase " + link + ": not a mount directory of this user");
  EXPECT_EQ(Read(tree + "/secret.txt"), "plaintext");
  EXPECT_TRUE(Erase(shm / "vaulton-tmpfs-gone", Kind::kDirectory)) << "nothing there is nothing to do";
  ASSERT_TRUE(Erase(tree, Kind::kDirectory));
  EXPECT_FALSE(Exists(tree));
}

}  // namespace
}  // namespace vaulton::tmpfs
