#include "tmpfs/tmpfs.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.hpp"
#include "memzero/memzero.hpp"
#include "tmpfs/mount.hpp"

namespace vaulton::tmpfs {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using memzero::AsBytes;

class TempDir {
 public:
  explicit TempDir(const std::string& base = fs::temp_directory_path().string()) {
    std::string tmpl = base + "/vaulton-tmpfs-test-XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& n) const { return path_ + "/" + n; }

 private:
  std::string path_;
};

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
bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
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

TEST(WriteFile, NameRules) {
  umask(022);
  TempDir dir;
  SecureMount m{dir.path(), nullptr};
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
    auto r = m.WriteFile(c.name, AsBytes("data of " + c.name));
    if (!c.message.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.message);
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, dir / c.name);
    EXPECT_EQ(Read(*r), "data of " + c.name);
    EXPECT_EQ(Mode(*r), 0600u);
  }
  EXPECT_EQ(Mode(dir / "sub"), 0700u);
  EXPECT_EQ(Mode(dir / "sub/deeper"), 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 3);

  // The same name again replaces the content.
  ASSERT_TRUE(m.WriteFile("plain.txt", AsBytes("new")));
  EXPECT_EQ(Read(dir / "plain.txt"), "new");

  // A file where a directory is needed.
  auto r = m.WriteFile("plain.txt/x", AsBytes("x"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, ::testing::StartsWith("failed to create directory: mkdir "));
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
  if (!m && m.error().errnum == EPERM) GTEST_SKIP() << "mounting is not permitted here";
  ASSERT_TRUE(m) << m.error().message;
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

  auto written = m->WriteFile("secret.txt", AsBytes("plaintext"));
  ASSERT_TRUE(written);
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

TEST(Mount, FallbackDirectoryInRam) {
  TempDir disk;  // not RAM-backed
  std::vector<std::string> candidates = {"/nonexistent-vaulton", disk.path(), "/dev/shm"};
  auto m = MountInRamDirectory(10, candidates);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(path::Dir(m->Path), "/dev/shm");
  EXPECT_EQ(Mode(m->Path), 0700u);
  ASSERT_TRUE(m->WriteFile("sub/a.txt", AsBytes("plaintext")));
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
  std::string tree = shm / "tree";
  fs::create_directories(tree + "/ro");
  SecureMount m{tree, nullptr};
  ASSERT_TRUE(m.WriteFile("ro/secret", AsBytes("plaintext!")));
  ASSERT_EQ(link((tree + "/ro/secret").c_str(), (shm / "witness").c_str()), 0);
  chmod((tree + "/ro/secret").c_str(), 0400);
  chmod((tree + "/ro").c_str(), 0500);
  symlink("/etc/passwd", (tree + "/link").c_str());
  ASSERT_TRUE(EraseContents(tree));
  EXPECT_EQ(Read(shm / "witness"), std::string(10, '\0'));
  EXPECT_TRUE(fs::is_empty(tree));
  EXPECT_FALSE(Read("/etc/passwd").empty());
}

TEST(Mount, EraseTreeRemovesTheFolderItselfButNeverALink) {
  TempDir shm("/dev/shm");
  std::string tree = shm / "tree";
  fs::create_directories(tree + "/sub");
  SecureMount m{tree, nullptr};
  ASSERT_TRUE(m.WriteFile("sub/a.txt", AsBytes("plaintext")));
  symlink(tree.c_str(), (shm / "link").c_str());
  auto refused = EraseTree(shm / "link");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "erase " + (shm / "link") + ": not a folder");
  EXPECT_TRUE(Exists(tree + "/sub/a.txt"));
  ASSERT_TRUE(EraseTree(tree));
  EXPECT_FALSE(Exists(tree));
}

}  // namespace
}  // namespace vaulton::tmpfs
