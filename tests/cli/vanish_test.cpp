// Files that change between the batch's collection and their own turn: one
// vanishes, one becomes a folder, one a symbolic link (to a file the user
// may read), one loses its read permission. Every key derivation takes a
// while, so files late in the list are changed as soon as the first output
// appears. Each changed file gets its own error line with a clear reason,
// the others succeed, nothing is lost, and the batch ends with status 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/ranges.h>

#include "fault_support.hpp"
#include "support/fs.hpp"

namespace vaulton::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How a file is changed, and the reason its error line must give.
struct Change {
  const char* name;  // of the changed file
  std::function<void(const std::string& path)> apply;
  const char* reason;  // after "ERROR: <name>: "
};

// Runs `args` in `dir` and applies `changes` once `first_output` exists.
RunResult RunChanging(const std::string& dir, const std::vector<std::string>& args, const std::string& first_output,
                      const std::vector<Change>& changes) {
  RunOptions opts;
  opts.on_start = [&](pid_t) {
    EXPECT_TRUE(PollUntil([&] { return Exists(dir + "/" + first_output); }, 60s));
    for (const Change& c : changes) c.apply(dir + "/" + c.name);
  };
  return RunIn(dir, args, opts);
}

void Vanish(const std::string& p) { fs::remove(p); }
void ToFolder(const std::string& p) {
  fs::remove(p);
  fs::create_directory(p);
}
// The link points to a file next to it that the user may read: following
// it would encrypt (and remove) the wrong file.
void ToLink(const std::string& p) {
  fs::remove(p);
  fs::create_symlink("bystander.txt", p);
}

TEST(Vanish, EncryptBatchReportsEachChangedFile) {
  TempDir d;
  WriteFile(d / "bystander.txt", "not asked for");
  const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"};
  for (size_t i = 0; i < names.size(); ++i) WriteFile(d / names[i], Pattern(5000, static_cast<unsigned>(i)));
  const std::vector<Change> changes = {
      {"c.txt", Vanish, "failed to access input file: lstat c.txt: no such file or directory"},
      {"d.txt", ToFolder, "refusing to encrypt non-regular file: d.txt"},
      {"e.txt", ToLink, "refusing to encrypt symbolic link: e.txt (resolve it first)"},
  };
  std::vector<std::string> args = {"encrypt", "--kdf", "pbkdf2", "-P", kPassword};
  args.insert(args.end(), names.begin(), names.end());
  RunResult r = RunChanging(d.path(), args, "a.vtn", changes);
  EXPECT_EQ(r.status, 1);
  const std::string err = Text(r.err);
  for (const Change& c : changes) EXPECT_TRUE(Contains(err, fmt::format("ERROR: {}: {}\n", c.name, c.reason))) << err;
  EXPECT_EQ(Text(r.out),
            "✓ Encrypted a.txt to a.vtn [pbkdf2]\n✓ Encrypted b.txt to b.vtn [pbkdf2]\n"
            "✓ Encrypted f.txt to f.vtn [pbkdf2]\nProcessed 6 files: 3 succeeded, 3 failed\n");
  EXPECT_EQ(ReadFile(d / "bystander.txt"), "not asked for");
  EXPECT_TRUE(fs::is_directory(d / "d.txt"));
  EXPECT_EQ(ListDir(d.path()),
            (std::vector<std::string>{"a.vtn", "b.vtn", "bystander.txt", "d.txt", "e.txt", "f.vtn"}));
  // The file after the changed ones went through whole.
  RunResult back = RunIn(d.path(), {"reveal", "f.vtn", "-P", kPassword});
  EXPECT_TRUE(back.out == Pattern(5000, 5));
}

TEST(Vanish, DecryptBatchReportsEachChangedFile) {
  TempDir d;
  WriteFile(d / "bystander.txt", "not asked for");
  // Two real containers; the later three are copies of the first, changed
  // before their turn (unchanged, they would fail on a.txt being there).
  WriteFile(d / "a.txt", Pattern(4000, 100));
  WriteFile(d / "b.txt", Pattern(4000, 101));
  ASSERT_EQ(RunIn(d.path(), {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "a.txt", "b.txt"}).status, 0);
  const std::string e_container = ReadFile(d / "a.vtn");
  for (const char* n : {"c.vtn", "d.vtn", "e.vtn"}) WriteFile(d / n, e_container);
  const std::vector<Change> changes = {
      {"c.vtn", Vanish, "failed to access encrypted file: lstat c.vtn: no such file or directory"},
      {"d.vtn", ToFolder, "refusing to decrypt non-regular file: d.vtn"},
  };
  // e.vtn becomes a link to another container: following it would decrypt
  // a file that was not asked for.
  std::vector<Change> all = changes;
  all.push_back({"e.vtn",
                 [](const std::string& p) {
                   fs::remove(p);
                   fs::create_symlink("spare.vtn", p);
                 },
                 "refusing to decrypt symbolic link: e.vtn (resolve it first)"});
  WriteFile(d / "spare.vtn", e_container);
  RunResult r = RunChanging(d.path(), {"decrypt", "-P", kPassword, "a.vtn", "b.vtn", "c.vtn", "d.vtn", "e.vtn"},
                            "a.txt", all);
  EXPECT_EQ(r.status, 1);
  const std::string err = Text(r.err);
  for (const Change& c : all) EXPECT_TRUE(Contains(err, fmt::format("ERROR: {}: {}\n", c.name, c.reason))) << err;
  EXPECT_EQ(Text(r.out),
            "✓ Decrypted a.vtn to a.txt\n✓ Decrypted b.vtn to b.txt\nProcessed 5 files: 2 succeeded, 3 failed\n");
  EXPECT_EQ(ListDir(d.path()),
            (std::vector<std::string>{"a.txt", "b.txt", "bystander.txt", "d.vtn", "e.vtn", "spare.vtn"}));
  EXPECT_EQ(ReadFile(d / "a.txt"), Pattern(4000, 100));
  EXPECT_EQ(ReadFile(d / "b.txt"), Pattern(4000, 101));
  EXPECT_EQ(ReadFile(d / "spare.vtn"), e_container);
}

// The read permission goes after collection; the run is the unprivileged
// user's (root reads everything), the change is made by this process.
TEST(Vanish, PermissionLostBeforeItsTurn) {
  testing::TempDir d;
  ::chmod(d.path().c_str(), 0777);
  for (const char* n : {"a.txt", "b.txt", "c.txt"}) {
    testing::WriteFile(d / n, std::string(n) + " content");
    ::chmod((d / n).c_str(), 0644);
  }
  std::thread changer([&] {
    if (PollUntil([&] { return Exists(d / "a.vtn"); }, 60s)) ::chmod((d / "b.txt").c_str(), 0);
  });
  auto out = testing::RunUnprivileged([&] {
    RunResult r = RunIn(d.path(), {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "a.txt", "b.txt", "c.txt"});
    return std::to_string(r.status) + "\n" + Text(r.out) + Text(r.err);
  });
  if (!out) {
    // The changer gives up after its minute when nothing ran.
    changer.join();
    GTEST_SKIP() << "cannot drop privileges here";
  }
  changer.join();
  EXPECT_TRUE(out->starts_with("1\n")) << *out;
  // Refused at its open, or (when the change lands just after the open)
  // found changed once read: either way it fails and stays.
  EXPECT_TRUE(Contains(*out, "ERROR: b.txt: failed to open input file: open b.txt: permission denied\n") ||
              Contains(*out, "ERROR: b.txt: failed to read input file: b.txt changed while being read\n"))
      << *out;
  EXPECT_TRUE(Contains(*out, "Processed 3 files: 2 succeeded, 1 failed\n")) << *out;
  EXPECT_EQ(ListDir(d.path()), (std::vector<std::string>{"a.vtn", "b.txt", "c.vtn"}));
  ::chmod((d / "b.txt").c_str(), 0644);
  EXPECT_EQ(testing::ReadFile(d / "b.txt"), "b.txt content");
}

// A folder that gains a file, and has one of its files rewritten, after it
// was archived but before it is removed: neither the new file nor the new
// content may be lost. Each must still be on disk or in the container.
TEST(Vanish, FolderChangedWhileBeingSealedLosesNothing) {
  for (const char* secure : {"", "-S"}) {
    SCOPED_TRACE(secure);
    TempDir d;
    fs::create_directories(d / "mydir/sub");
    for (int i = 0; i < 6; ++i) WriteFile(fmt::format("{}/mydir/f{}.bin", d.path(), i), Pattern(1 << 20, i));
    // Held once every file has been archived, just before the folder is
    // checked and removed.
    StopPoint stop("before-remove");
    RunOptions opts;
    stop.HoldIn(opts, [&](pid_t) {
      WriteFile(d / "mydir/sub/late.txt", "written while sealing");
      WriteFile(d / "mydir/f0.bin", "rewritten while sealing");
    });
    std::vector<std::string> args = {"encrypt", "--folder", "--kdf", "pbkdf2", "-P", kPassword, "mydir"};
    if (*secure) args.push_back(secure);
    RunResult r = RunIn(d.path(), args, opts);
    ASSERT_TRUE(Exists(d / "mydir.tar.vtn")) << r.status << Text(r.err);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Contains(Text(r.err), "WARNING: Failed to delete original folder: mydir changed while it was being "
                                      "encrypted (2 changed entries kept; the rest, as archived, was removed)\n"))
        << Text(r.err);
    TempDir check;
    Copy(d / "mydir.tar.vtn", check / "x.tar.vtn");
    ASSERT_EQ(RunIn(check.path(), {"decrypt", "--extract", "-P", kPassword, "x.tar.vtn"}).status, 0);
    auto kept = [&](const std::string& rel, const std::string& content) {
      const std::string on_disk = d / ("mydir/" + rel), sealed = check / ("x/mydir/" + rel);
      return (Exists(on_disk) && ReadFile(on_disk) == content) || (Exists(sealed) && ReadFile(sealed) == content);
    };
    for (int i = 1; i < 6; ++i) EXPECT_TRUE(kept(fmt::format("f{}.bin", i), Pattern(1 << 20, i))) << i;
    std::vector<std::string> lost;
    if (!kept("sub/late.txt", "written while sealing")) lost.push_back("sub/late.txt");
    if (!kept("f0.bin", "rewritten while sealing")) lost.push_back("f0.bin");
    if (!lost.empty()) {
      ADD_FAILURE() << "what changed in the folder after it was archived is lost: "
                    << fmt::format("{}", fmt::join(lost, ", "));
    }
  }
}

// A file rewritten in place (same size) while it is being encrypted: its
// container may hold neither version, so the original must stay, and no
// container that does not match it may stand beside it as a success.
TEST(Vanish, FileRewrittenWhileBeingEncryptedIsKept) {
  TempDir d;
  const size_t size = size_t{64} << 20;
  std::string now = Pattern(size, 9);
  WriteFile(d / "big.bin", now);
  WriteFile(d / "small.txt", "small");
  const std::string mark = "rewritten while being encrypted";
  // Held once the head of the file has been read and sealed.
  StopPoint stop("read");
  RunOptions opts;
  bool changed = false;
  stop.HoldIn(opts, [&](pid_t) {
    int fd = ::open((d / "big.bin").c_str(), O_WRONLY);
    changed = fd >= 0 && ::pwrite(fd, mark.data(), mark.size(), 0) == static_cast<ssize_t>(mark.size()) &&
              ::pwrite(fd, mark.data(), mark.size(), static_cast<off_t>(size - mark.size())) ==
                  static_cast<ssize_t>(mark.size());
    if (fd >= 0) ::close(fd);
  });
  RunResult r = RunIn(d.path(), {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "big.bin", "small.txt"}, opts);
  now.replace(0, mark.size(), mark);
  now.replace(size - mark.size(), mark.size(), mark);
  ASSERT_TRUE(Exists(d / "big.bin")) << "the rewritten original is gone\n" << Text(r.out) << Text(r.err);
  EXPECT_TRUE(ReadFile(d / "big.bin") == now);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(Text(r.err), "ERROR: big.bin: failed to read input file: big.bin changed while being read\n"))
      << Text(r.err);
  EXPECT_EQ(Text(r.out), "✓ Encrypted small.txt to small.vtn [pbkdf2]\nProcessed 2 files: 1 succeeded, 1 failed\n");
  EXPECT_EQ(ListDir(d.path()), (std::vector<std::string>{"big.bin", "small.vtn"}));
}

// A container replaced (by a rename, as a sync tool does) while the batch
// decrypts the old one: the batch removes "the encrypted file" by its name
// afterwards, and must not take the new container with it.
TEST(Vanish, ContainerReplacedWhileBeingDecryptedIsKept) {
  TempDir d;
  WriteFile(d / "big.bin", Pattern(size_t{48} << 20, 12));
  WriteFile(d / "new.txt", "the newer secret");
  ASSERT_EQ(RunIn(d.path(), {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "big.bin", "new.txt"}).status, 0);
  const std::string newer = ReadFile(d / "new.vtn");
  // Held once it has decrypted the old one, just before removing it.
  StopPoint stop("before-remove");
  RunOptions opts;
  stop.HoldIn(opts, [&](pid_t) { fs::rename(d / "new.vtn", d / "big.vtn"); });
  RunResult r = RunIn(d.path(), {"decrypt", "-P", kPassword, "big.vtn"}, opts);
  EXPECT_TRUE(Exists(d / "big.bin") && ReadFile(d / "big.bin") == Pattern(size_t{48} << 20, 12)) << Text(r.err);
  if (!Exists(d / "big.vtn")) {
    ADD_FAILURE() << "the decrypt batch removed a container that replaced the one it decrypted";
  }
  EXPECT_TRUE(ReadFile(d / "big.vtn") == newer);
}

}  // namespace
}  // namespace vaulton::testing
