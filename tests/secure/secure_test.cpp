#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/random.hpp"
#include "base/test_point.hpp"
#include "secure/internal.hpp"
#include "secure/secure.hpp"
#include "support/deep_tree.hpp"
#include "support/forked.hpp"
#include "support/fs.hpp"

namespace vaulton::secure {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::RunUnprivileged;
using testing::TempDir;
using testing::WriteFile;

#define ASSERT_OK(expr)                                   \
  do {                                                    \
    auto ok_result_ = (expr);                             \
    ASSERT_TRUE(ok_result_) << ok_result_.error().message; \
  } while (0)

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 251);
  return s;
}

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// A deterministic random source that records what it handed out and lets a
// test look at the file system at the moment of each draw.
struct RecordingSource {
  std::string drawn;
  std::vector<size_t> sizes;
  std::function<void()> on_draw;
  unsigned next = 7;

  void Install() {
    testpoint::SetRandomSource([this](std::span<uint8_t> out) -> Status {
      if (on_draw) on_draw();
      sizes.push_back(out.size());
      for (auto& b : out) {
        b = static_cast<uint8_t>(next * 2654435761u >> 24);
        ++next;
      }
      drawn.append(reinterpret_cast<const char*>(out.data()), out.size());
      return Ok();
    });
  }
};

// A descriptor opened before a deletion still reads the file's last bytes
// after its name is gone, without giving it a second name.
class Watch {
 public:
  explicit Watch(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Watch() {
    if (fd_ >= 0) ::close(fd_);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  std::string Read() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(fd_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_;
};

// One method alone on the file at `path`, whatever its disk: opened as
// DeleteFile opens it, overwritten, closed and removed. Unlike DeleteFile it
// overwrites a file that other hard links name too, so that a test can read
// the result through one of them.
Status DeleteBy(Status (*overwrite)(int, uint64_t, const std::string&), int mode, const std::string& path) {
  std::string name;
  auto holder = fs::OpenHolder(path, &name);
  if (!holder) return Fail(Wrap("failed to open file for secure deletion", holder.error()));
  struct stat st;
  VTN_ASSIGN_OR_RETURN(fs::Fd fd, openForDeletion(holder->get(), name, path, mode, &st));
  VTN_TRY(overwrite(fd.get(), static_cast<uint64_t>(st.st_size), path));
  VTN_TRY(closeFile(fd, path));
  return removeAt(holder->get(), name, path);
}

// Three flushed passes over the whole file (0x00, 0xFF, random), then removal.
Status secureDeleteHDD(const std::string& path) { return DeleteBy(&overwriteHDD, O_WRONLY, path); }

// In-place AES-256-CTR encryption under a throw-away key and counter block,
// one flush, then removal.
Status secureDeleteSSD(const std::string& path) { return DeleteBy(&overwriteSSD, O_RDWR, path); }

class SecureTest : public ::testing::Test {
 protected:
  void TearDown() override { testpoint::SetRandomSource(nullptr); }

  // A file with `content`, plus a second hard link that keeps its inode
  // readable after the deletion has removed the name.
  std::string MakeFile(const std::string& name, const std::string& content) {
    std::string p = dir_ / name;
    WriteFile(p, content);
    EXPECT_EQ(::link(p.c_str(), (p + ".kept").c_str()), 0);
    return p;
  }

  TempDir dir_;
};

TEST_F(SecureTest, HddOverwritesWithZerosOnesThenRandomInChunks) {
  const size_t size = kChunkSize + 1;
  const std::string original = Pattern(size, 1);
  std::string p = MakeFile("f.bin", original);

  RecordingSource src;
  std::vector<std::string> seen;
  src.on_draw = [&] { seen.push_back(ReadFile(p + ".kept")); };
  src.Install();

  ASSERT_OK(secureDeleteHDD(p));
  EXPECT_FALSE(Exists(p));
  // The random pass draws per chunk: 65536 bytes, then 1.
  EXPECT_EQ(src.sizes, (std::vector<size_t>{kChunkSize, 1}));
  // When the random pass starts, the ones pass has covered the whole file.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::string(size, '\xff'));
  // The final content is exactly the random bytes, same size as before.
  EXPECT_EQ(ReadFile(p + ".kept"), src.drawn);
  EXPECT_NE(src.drawn, original);
}

TEST_F(SecureTest, SsdReencryptsInPlaceWithAesCtrKeystream) {
  // Three chunks, the last one short.
  const size_t size = 2 * kChunkSize + 5;
  const std::string original = Pattern(size, 3);
  std::string zeros_path = MakeFile("zeros.bin", std::string(size, '\0'));
  std::string data_path = MakeFile("data.bin", original);

  // The same draws for both files: the zero file then shows the keystream.
  RecordingSource a;
  a.Install();
  ASSERT_OK(secureDeleteSSD(zeros_path));
  RecordingSource b;
  b.Install();
  ASSERT_OK(secureDeleteSSD(data_path));

  EXPECT_FALSE(Exists(zeros_path));
  EXPECT_FALSE(Exists(data_path));
  EXPECT_EQ(a.sizes, (std::vector<size_t>{32, 16}));  // key, then counter block
  const std::string keystream = ReadFile(zeros_path + ".kept");
  const std::string reencrypted = ReadFile(data_path + ".kept");
  ASSERT_EQ(keystream.size(), size);
  ASSERT_EQ(reencrypted.size(), size);
  EXPECT_NE(reencrypted, original);
  std::string expected(size, '\0');
  for (size_t i = 0; i < size; ++i) expected[i] = static_cast<char>(original[i] ^ keystream[i]);
  EXPECT_EQ(reencrypted, expected);

  // The keystream is AES-256-CTR under the drawn key and counter block, as an
  // independent implementation computes it.
  if (::access("/usr/bin/openssl", X_OK) == 0) {
    std::string zeros = dir_ / "zeros.in";
    std::string out = dir_ / "ks.out";
    WriteFile(zeros, std::string(size, '\0'));
    std::string cmd = fmt::format("/usr/bin/openssl enc -aes-256-ctr -K {} -iv {} -in {} -out {} 2>/dev/null",
                                  Hex(a.drawn.substr(0, 32)), Hex(a.drawn.substr(32, 16)), zeros, out);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(ReadFile(out), keystream);
  }
}

TEST_F(SecureTest, EmptyFilesAreRemovedWithoutDrawingForData) {
  for (auto method : {&secureDeleteHDD, &secureDeleteSSD}) {
    std::string p = MakeFile("empty", "");
    RecordingSource src;
    src.Install();
    ASSERT_OK(method(p));
    EXPECT_FALSE(Exists(p));
    EXPECT_EQ(ReadFile(p + ".kept"), "");
    EXPECT_LE(src.drawn.size(), 48u);  // at most the SSD key and counter block
    ::unlink((p + ".kept").c_str());
  }
}

TEST_F(SecureTest, DeleteFileOverwritesThenRemoves) {
  const std::string original = Pattern(1000, 5);
  std::string p = dir_ / "doc.txt";
  WriteFile(p, original);
  Watch watch(p);
  auto outcome = DeleteFile(p);
  ASSERT_OK(outcome);
  EXPECT_TRUE(outcome->Overwritten());
  EXPECT_FALSE(Exists(p));
  std::string after = watch.Read();
  EXPECT_EQ(after.size(), original.size());
  EXPECT_NE(after, original);
}

// Another name of the same file keeps its bytes: only this name goes, and
// the outcome says why it was not overwritten.
TEST_F(SecureTest, HardLinkedFileIsRemovedWithoutOverwriting) {
  std::string p = dir_ / "a.txt";
  WriteFile(p, "shared bytes");
  ASSERT_EQ(::link(p.c_str(), (dir_ / "other.txt").c_str()), 0);
  auto outcome = DeleteFile(p);
  ASSERT_OK(outcome);
  EXPECT_FALSE(Exists(p));
  EXPECT_EQ(ReadFile(dir_ / "other.txt"), "shared bytes");
  EXPECT_THAT(outcome->notOverwritten,
              ::testing::ElementsAre(p + ": removed without overwriting (other hard links keep its contents)"));
}

// The entry in its folder, as it was opened: overwritten and removed only
// while it is still that file; another file, a link or a file bind-mounted
// at its name is left alone.
TEST_F(SecureTest, DeleteFileAtOnlyTheFileThatWasOpened) {
  const std::string original = Pattern(1000, 7);
  auto folder = fs::Dir::Open(dir_.path());
  ASSERT_TRUE(folder) << folder.error().message;
  auto statOf = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  };
  const std::string p = dir_ / "doc.txt", other = dir_ / "other.txt";

  // Still the file: overwritten, then removed.
  WriteFile(p, original);
  {
    Watch watch(p);
    auto outcome = DeleteFileAt(*folder, "doc.txt", p, statOf(p));
    ASSERT_OK(outcome);
    EXPECT_TRUE(outcome->Overwritten());
    EXPECT_FALSE(Exists(p));
    EXPECT_NE(watch.Read(), original);
  }
  // Another name keeps its bytes.
  WriteFile(p, original);
  ASSERT_EQ(::link(p.c_str(), other.c_str()), 0);
  auto linked = DeleteFileAt(*folder, "doc.txt", p, statOf(p));
  ASSERT_OK(linked);
  EXPECT_THAT(linked->notOverwritten,
              ::testing::ElementsAre(p + ": removed without overwriting (other hard links keep its contents)"));
  EXPECT_FALSE(Exists(p));
  EXPECT_EQ(ReadFile(other), original);

  // Replaced by another file, or by a link, since it was opened.
  const struct stat was = statOf(other);
  WriteFile(p, "someone else's");
  auto replaced = DeleteFileAt(*folder, "doc.txt", p, was);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message, p + ": replaced before it could be overwritten");
  EXPECT_EQ(ReadFile(p), "someone else's");
  ::unlink(p.c_str());
  ASSERT_EQ(::symlink(other.c_str(), p.c_str()), 0);
  ASSERT_FALSE(DeleteFileAt(*folder, "doc.txt", p, was));
  EXPECT_EQ(ReadFile(other), original);
  ::unlink(p.c_str());

  // A file bind-mounted over the name, in a mount namespace of the test's own.
  WriteFile(p, "");
  auto end = testing::RunForked([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 10;
    if (::mount(other.c_str(), p.c_str(), nullptr, MS_BIND, nullptr) != 0) return 11;
    // Opened after the mount: a folder opened before it looks up through
    // the mounts of the namespace it was opened in.
    auto inside = fs::Dir::Open(dir_.path());
    if (!inside) return 12;
    auto s = DeleteFileAt(*inside, "doc.txt", p, statOf(p));
    if (s || s.error().message != p + ": is a mount point (not removed)") return 13;
    return ReadFile(other) == original ? 0 : 14;
  });
  EXPECT_TRUE(end.ExitedWith(0)) << end.status;
  EXPECT_EQ(ReadFile(other), original);
}

TEST_F(SecureTest, DeleteFileOnLinkRemovesOnlyTheLink) {
  std::string target = dir_ / "target.txt";
  WriteFile(target, "keep me");
  std::string link = dir_ / "link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_OK(DeleteFile(link));
  EXPECT_FALSE(Exists(link));
  EXPECT_EQ(ReadFile(target), "keep me");
}

TEST_F(SecureTest, MethodsNeverWriteThroughALinkSwappedInForTheFile) {
  // As if the checked file had been replaced by a link before it was opened.
  std::string target = dir_ / "target.txt";
  WriteFile(target, "precious");
  std::string link = dir_ / "swapped";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  for (auto method : {&secureDeleteHDD, &secureDeleteSSD}) {
    auto s = method(link);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message,
              "failed to open file for secure deletion: open " + link + ": too many levels of symbolic links");
    EXPECT_TRUE(Exists(link));
  }
  EXPECT_EQ(ReadFile(target), "precious");
}

TEST_F(SecureTest, DeleteFileRefusals) {
  std::string sub = dir_ / "sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  std::string fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string missing = dir_ / "missing";

  struct Case {
    std::string path, message;
  } cases[] = {
      {sub, "cannot use DeleteFile on directory: use DeleteFolder instead"},
      {missing, "failed to stat file: lstat " + missing + ": no such file or directory"},
      // A pipe has no stored contents to overwrite and opening it could block.
      {fifo, "refusing to securely delete non-regular file: " + fifo},
  };
  for (const auto& c : cases) {
    auto s = DeleteFile(c.path);
    ASSERT_FALSE(s) << c.path;
    EXPECT_EQ(s.error().message, c.message);
  }
  EXPECT_TRUE(Exists(sub));
  EXPECT_TRUE(Exists(fifo));
}

TEST_F(SecureTest, ReadOnlyFileIsLeftUnchanged) {
  std::string p = dir_ / "ro.txt";
  WriteFile(p, "read only");
  ASSERT_EQ(::chmod(p.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  auto out = RunUnprivileged([&] {
    std::string r;
    auto d = DeleteFile(p);
    r += (d ? std::string("ok") : d.error().message) + "\n";
    for (auto method : {&secureDeleteHDD, &secureDeleteSSD}) {
      auto s = method(p);
      r += (s ? std::string("ok") : s.error().message) + "\n";
    }
    return r;
  });
  if (!out) GTEST_SKIP() << "cannot drop privileges";
  std::string msg = "failed to open file for secure deletion: open " + p + ": permission denied\n";
  EXPECT_EQ(*out, msg + msg + msg);
  EXPECT_EQ(ReadFile(p), "read only");
}

TEST_F(SecureTest, DeleteFolderOverwritesEveryFileAndLeavesLinkTargetsAlone) {
  std::string root = dir_ / "tree";
  std::string outside = dir_ / "outside.txt";
  std::string outside_dir = dir_ / "outside-dir";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/a/b").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(outside_dir.c_str(), 0755), 0);
  WriteFile(outside, "outside");
  WriteFile(outside_dir + "/inner.txt", "inner");
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/to-file").c_str()), 0);
  ASSERT_EQ(::symlink(outside_dir.c_str(), (root + "/a/to-dir").c_str()), 0);

  std::vector<std::pair<std::string, std::string>> files = {
      {"top.txt", Pattern(10, 1)}, {"a/one.txt", Pattern(kChunkSize + 1, 2)}, {"a/b/deep.txt", Pattern(3, 3)}};
  std::vector<std::unique_ptr<Watch>> watches;
  for (const auto& [name, content] : files) {
    WriteFile(root + "/" + name, content);
    watches.push_back(std::make_unique<Watch>(root + "/" + name));
  }

  auto outcome = DeleteFolder(root);
  ASSERT_OK(outcome);
  EXPECT_TRUE(outcome->Overwritten());
  EXPECT_FALSE(Exists(root));
  for (size_t i = 0; i < files.size(); ++i) {
    std::string after = watches[i]->Read();
    EXPECT_EQ(after.size(), files[i].second.size()) << files[i].first;
    EXPECT_NE(after, files[i].second) << files[i].first;
  }
  EXPECT_EQ(ReadFile(outside), "outside");
  EXPECT_EQ(ReadFile(outside_dir + "/inner.txt"), "inner");
}

// A hard link from outside to a file inside keeps its bytes; FIFOs, sockets
// and other special files are removed without being opened, and the whole
// tree goes.
TEST_F(SecureTest, DeleteFolderRemovesSpecialFilesAndSparesHardLinkedContents) {
  std::string root = dir_ / "tree";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
  WriteFile(root + "/linked.txt", "outside name keeps this");
  ASSERT_EQ(::link((root + "/linked.txt").c_str(), (dir_ / "outside.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((root + "/sub/pipe2").c_str(), 0644), 0);
  WriteFile(root + "/sub/z.txt", "z");
  // Both names of this one are inside: the last one met is overwritten.
  WriteFile(root + "/sub/twin", "twin contents");
  ASSERT_EQ(::link((root + "/sub/twin").c_str(), (root + "/a-twin").c_str()), 0);
  Watch twin(root + "/sub/twin");

  auto outcome = DeleteFolder(root);
  ASSERT_OK(outcome);
  EXPECT_FALSE(Exists(root));
  EXPECT_EQ(ReadFile(dir_ / "outside.txt"), "outside name keeps this");
  EXPECT_NE(twin.Read(), "twin contents");
  EXPECT_THAT(outcome->notOverwritten,
              ::testing::ElementsAre(root + "/linked.txt: removed without overwriting (other hard links keep its contents)"));
}

// While the first file of "a" is being overwritten, "a" is renamed away and
// a link to another user's folder takes its name. The deletion goes on in
// the folder it opened (now "moved") and never through the link.
TEST_F(SecureTest, DeleteFolderNeverFollowsALinkSwappedInForASubfolder) {
  std::string root = dir_ / "shared";
  std::string victim = dir_ / "private";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(victim.c_str(), 0755), 0);
  WriteFile(root + "/a/1.txt", "one");
  WriteFile(root + "/a/2.txt", "two");
  WriteFile(victim + "/1.txt", "victim one");
  WriteFile(victim + "/2.txt", "victim two");

  RecordingSource src;
  bool swapped = false;
  src.on_draw = [&] {
    if (swapped) return;
    swapped = true;
    ASSERT_EQ(::rename((root + "/a").c_str(), (dir_ / "moved").c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), (root + "/a").c_str()), 0);
  };
  src.Install();
  auto outcome = DeleteFolder(root);
  ASSERT_TRUE(swapped);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "remove " + root + "/a: not a directory");
  EXPECT_EQ(ReadFile(victim + "/1.txt"), "victim one");
  EXPECT_EQ(ReadFile(victim + "/2.txt"), "victim two");
  EXPECT_FALSE(Exists(dir_ / "moved/1.txt"));
  EXPECT_FALSE(Exists(dir_ / "moved/2.txt"));
}

TEST_F(SecureTest, DeleteFolderStopsAtTheFirstFailureInWalkOrder) {
  // Depth first in byte order: a/1.txt, then b.txt (refused), never c.txt.
  std::string root = dir_ / "tree";
  ASSERT_EQ(::mkdir(root.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((root + "/a").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
  ASSERT_EQ(::chmod((root + "/a").c_str(), 0777), 0);
  WriteFile(root + "/a/1.txt", "one");
  WriteFile(root + "/b.txt", "two");
  WriteFile(root + "/c.txt", "three");
  ASSERT_EQ(::chmod((root + "/a/1.txt").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((root + "/b.txt").c_str(), 0444), 0);
  ASSERT_EQ(::chmod((root + "/c.txt").c_str(), 0666), 0);

  auto out = RunUnprivileged([&] {
    auto s = DeleteFolder(root);
    return s ? std::string("ok") : s.error().message;
  });
  if (!out) GTEST_SKIP() << "cannot drop privileges";
  std::string b = root + "/b.txt";
  EXPECT_EQ(*out, "failed to securely delete " + b + ": failed to open file for secure deletion: open " + b +
                      ": permission denied");
  EXPECT_FALSE(Exists(root + "/a/1.txt"));
  EXPECT_EQ(ReadFile(b), "two");
  EXPECT_EQ(ReadFile(root + "/c.txt"), "three");
}

TEST_F(SecureTest, DeleteFolderGivesUnreadableFolderErrorUnwrapped) {
  std::string root = dir_ / "tree";
  std::string locked = root + "/locked";
  ASSERT_EQ(::mkdir(root.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
  WriteFile(locked + "/x", "x");
  auto out = RunUnprivileged([&] {
    auto s = DeleteFolder(root);
    return s ? std::string("ok") : s.error().message;
  });
  if (!out) GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(*out, "open " + locked + ": permission denied");
  EXPECT_EQ(ReadFile(locked + "/x"), "x");
}

TEST_F(SecureTest, DeleteFolderRefusals) {
  std::string file = dir_ / "file.txt";
  WriteFile(file, "x");
  std::string sub = dir_ / "sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  std::string link = dir_ / "link";
  ASSERT_EQ(::symlink(sub.c_str(), link.c_str()), 0);
  std::string missing = dir_ / "missing";

  struct Case {
    std::string path, message;
  } cases[] = {
      {file, "path is not a directory: " + file},
      {link, "cannot use DeleteFolder on symlink: " + link},
      {link + "/", "cannot use DeleteFolder on symlink: " + link + "/"},
      {missing, "failed to stat folder: lstat " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto s = DeleteFolder(c.path);
    ASSERT_FALSE(s) << c.path;
    EXPECT_EQ(s.error().message, c.message);
  }
  EXPECT_TRUE(Exists(file));
  EXPECT_TRUE(Exists(sub));
  EXPECT_TRUE(Exists(link));
}

// Deeper than the descriptors the process may hold: every level is entered,
// the file at the bottom overwritten, and the whole tree removed.
TEST_F(SecureTest, DeleteFolderWorksAtAnyDepth) {
  ASSERT_TRUE(testing::MakeDeepTree(dir_.path(), 300, "deep secret"));
  const std::string top = dir_ / testing::kDeepLevel;
  auto end = testing::RunForked([&] {
    if (!testing::LimitDescriptors(64)) return 10;
    auto s = DeleteFolder(top);
    if (!s) return 11;
    return Exists(top) ? 12 : 0;
  });
  EXPECT_TRUE(end.ExitedWith(0)) << end.status;
}

// A bind mount inside the folder (of a folder, or of a file over a file), in
// a mount namespace of the test's own: the deletion is refused before any
// file is overwritten, naming the mount point, and the mount's source is
// untouched.
TEST_F(SecureTest, DeleteFolderRefusesATreeHoldingAMountPoint) {
  for (const char* mounted : {"m", "f"}) {
    SCOPED_TRACE(mounted);
    TempDir scratch;
    const std::string src = scratch / "src", d = scratch / "d";
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    WriteFile(src + "/secret", "source");
    WriteFile(d + "/a.txt", "first");
    const std::string at = d + "/" + mounted;
    const bool folder = std::string(mounted) == "m";
    if (folder) {
      ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
    } else {
      WriteFile(at, "");
    }
    const std::string from = folder ? src : src + "/secret";
    auto end = testing::RunForked([&] {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 10;
      if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return 11;
      auto s = DeleteFolder(d);
      if (s || s.error().message != at + ": is a mount point (not removed)") return 12;
      return ReadFile(d + "/a.txt") == "first" && ReadFile(src + "/secret") == "source" ? 0 : 13;
    });
    EXPECT_TRUE(end.ExitedWith(0)) << end.status;
    EXPECT_EQ(ReadFile(src + "/secret"), "source");
  }
}

TEST(RotationalTest, ReadsTheBlockLayerFlagOfTheDiskOrItsParent) {
  TempDir sys;
  auto mk = [&](const std::string& rel) { std::filesystem::create_directories(sys / rel); };
  // 8:0 a rotating disk with partition 8:1; 259:0 a solid-state disk; 7:0 odd flag.
  mk("devices/sda/queue");
  mk("devices/sda/sda1");
  mk("devices/nvme0n1/queue");
  mk("devices/loop0/queue");
  mk("dev/block");
  WriteFile(sys / "devices/sda/queue/rotational", "1\n");
  WriteFile(sys / "devices/sda/sda1/partition", "1\n");
  WriteFile(sys / "devices/nvme0n1/queue/rotational", "0\n");
  WriteFile(sys / "devices/loop0/queue/rotational", "maybe\n");
  ASSERT_EQ(::symlink("../../devices/sda", (sys / "dev/block/8:0").c_str()), 0);
  ASSERT_EQ(::symlink("../../devices/sda/sda1", (sys / "dev/block/8:1").c_str()), 0);
  ASSERT_EQ(::symlink("../../devices/nvme0n1", (sys / "dev/block/259:0").c_str()), 0);
  ASSERT_EQ(::symlink("../../devices/loop0", (sys / "dev/block/7:0").c_str()), 0);

  EXPECT_EQ(isRotationalDevice(sys.path(), 8, 0), true);
  EXPECT_EQ(isRotationalDevice(sys.path(), 8, 1), true);
  EXPECT_EQ(isRotationalDevice(sys.path(), 259, 0), false);
  EXPECT_FALSE(isRotationalDevice(sys.path(), 7, 0));
  EXPECT_FALSE(isRotationalDevice(sys.path(), 0, 42));  // no block device (tmpfs, overlay)
  EXPECT_FALSE(IsRotational(sys / "missing"));
}

}  // namespace
}  // namespace vaulton::secure
