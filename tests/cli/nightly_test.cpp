// The README's nightly backup script, run as the README has it: under
// `env -i` with no terminal, as an ordinary user (root drops to nobody for
// it). It must back a folder up as it says, and each way it can fail must
// end with its own message and status 1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "file_cmds.hpp"
#include "mount_support.hpp"

namespace vaulton::testing {
namespace {

namespace stdfs = std::filesystem;

constexpr uid_t kNobody = 65534;

// The script block that follows the marker in the README.
std::string RecipeScript() {
  const std::string readme = ReadFile(std::string(VAULTON_TEST_DATA) + "/../README.md");
  const std::string marker = "<!-- nightly-backup.sh: the tests run this block as it stands -->\n```sh\n";
  size_t start = readme.find(marker);
  if (start == std::string::npos) return "";
  start += marker.size();
  return readme.substr(start, readme.find("```\n", start) - start);
}

// WriteFile, with the folders that lead to it.
void Put(const std::string& path, const std::string& content) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  WriteFile(path, content);
}

int ErrorLines(const std::string& err) {
  int n = 0;
  for (size_t at = 0; (at = err.find("ERROR: ", at)) != std::string::npos; ++at) {
    if (at == 0 || err[at - 1] == '\n') ++n;
  }
  return n;
}

// A folder of the test's own that an unprivileged user can work in, with
// the binary and the script copied into it (the build folder need not be
// open to that user), and a keyfile.
class Nightly : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = RecipeScript();
    ASSERT_FALSE(script_.empty()) << "no nightly-backup.sh block in the README";
    stdfs::create_directories(t_ / "bin");
    stdfs::copy_file(VAULTON_BIN, t_ / "bin/vaulton");
    WriteFile(t_ / "nightly-backup.sh", script_);
    stdfs::create_directories(t_ / "keys");
    RunResult key = RunVaulton({"keygen", t_ / "keys/backup.key"});
    ASSERT_EQ(key.status, 0) << key.err;
    ASSERT_EQ(::chmod(t_.path().c_str(), 0755), 0);
  }

  // The home folder being backed up.
  void MakeWork(const std::string& top) {
    Put(top + "/docs/a.txt", "alpha");
    Put(top + "/docs/sub/b.txt", "beta");
    Put(top + "/notes.txt", "notes");
    Put(top + "/x.tmp", "scratch");
    Put(top + "/.cache/c", "cached");
    Put(top + "/build/CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55\n");
    Put(top + "/build/o.bin", "object");
  }

  // Everything under the test's folder belongs to the user the script runs as.
  void HandOver() {
    if (::geteuid() != 0) return;
    ASSERT_EQ(::chown(t_.path().c_str(), kNobody, kNobody), 0);
    for (const auto& e : stdfs::recursive_directory_iterator(t_.path())) {
      ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
    }
  }

  // Runs `argv` as the script would be run from cron: an empty environment
  // but PATH, no terminal, an ordinary user.
  RunResult AsCron(std::vector<std::string> argv) {
    std::vector<std::string> full;
    if (::geteuid() == 0) full = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    full.insert(full.end(), {"/usr/bin/env", "-i", "PATH=" + (t_ / "bin") + ":/usr/bin:/bin"});
    full.insert(full.end(), argv.begin(), argv.end());
    RunOptions opts;
    opts.no_terminal = true;
    opts.cwd = t_.path();
    return RunProgram(full, opts);
  }

  RunResult Backup(const std::string& src, const std::string& dest) {
    return AsCron({"/bin/sh", t_ / "nightly-backup.sh", src, dest, t_ / "keys/backup.key"});
  }

  // The one container in `dest`, or "" when there is none.
  static std::string Container(const std::string& dest) {
    std::string found;
    for (const auto& e : stdfs::directory_iterator(dest)) {
      if (e.path().string().ends_with(".tar.gz.vtn")) found = e.path();
    }
    return found;
  }

  TempDir t_;
  std::string script_;
};

TEST_F(Nightly, BacksUpChecksListsRestoresOneFolderAndRotatesTheKey) {
  MakeWork(t_ / "work");
  stdfs::create_directories(t_ / "backups");
  HandOver();

  RunResult r = Backup(t_ / "work", t_ / "backups");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ErrorLines(r.err), 0) << r.err;
  EXPECT_TRUE(stdfs::exists(t_ / "work/docs/a.txt")) << "the folder is kept";
  const std::string out = Container(t_ / "backups");
  ASSERT_FALSE(out.empty());

  // The listing holds what was kept, and what was left out is not there.
  const std::string listing = ReadFile(out + ".list");
  for (const char* kept : {"work/docs/a.txt", "work/docs/sub/b.txt", "work/notes.txt", "work/build/CACHEDIR.TAG"})
    EXPECT_NE(listing.find(kept), std::string::npos) << kept << "\n" << listing;
  for (const char* left : {"x.tmp", ".cache", "o.bin"}) EXPECT_EQ(listing.find(left), std::string::npos) << left;

  // One folder back: only its entries, and the container stays.
  stdfs::create_directories(t_ / "restore");
  RunResult back = RunVaulton({"decrypt", "-x", "-C", t_ / "restore", "--include", "work/docs/", out, "-K",
                               t_ / "keys/backup.key"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(ReadFile(t_ / "restore/work/docs/sub/b.txt"), "beta");
  EXPECT_FALSE(stdfs::exists(t_ / "restore/work/notes.txt"));
  EXPECT_TRUE(stdfs::exists(out));

  // A new key for every backup; the old one no longer opens them.
  ASSERT_EQ(RunVaulton({"keygen", t_ / "keys/backup-2027.key"}).status, 0);
  RunResult rk = RunVaulton({"rekey", t_ / "backups/*.vtn", "-K", t_ / "keys/backup.key", "--new-keyfile",
                             t_ / "keys/backup-2027.key"});
  ASSERT_EQ(rk.status, 0) << rk.err;
  EXPECT_EQ(RunVaulton({"verify", out, "-K", t_ / "keys/backup-2027.key"}).status, 0);
}

// Each failure ends the script with status 1 and says what went wrong.
TEST_F(Nightly, EachFailureHasItsOwnMessageAndStatusOne) {
  MakeWork(t_ / "work");
  Put(t_ / "work/docs/secret.txt", "private");
  ASSERT_EQ(::chmod((t_ / "work/docs/secret.txt").c_str(), 0), 0);
  stdfs::create_directories(t_ / "unreadable");
  stdfs::create_directories(t_ / "missing");
  stdfs::create_directories(t_ / "checked");
  MakeWork(t_ / "good");
  HandOver();

  // An entry that cannot be read: the rest is sealed, and the warning names it.
  RunResult r = Backup(t_ / "work", t_ / "unreadable");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("could not be read"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("secret.txt"), std::string::npos) << r.err;
  EXPECT_FALSE(Container(t_ / "unreadable").empty());

  // A folder that is not there.
  r = Backup(t_ / "gone", t_ / "missing");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ErrorLines(r.err), 1) << r.err;
  EXPECT_NE(r.err.find("gone"), std::string::npos) << r.err;
  EXPECT_TRUE(stdfs::is_empty(t_ / "missing"));

  // The checks of the script, with a wrong key and on a damaged archive.
  ASSERT_EQ(Backup(t_ / "good", t_ / "checked").status, 0);
  const std::string out = Container(t_ / "checked");
  ASSERT_FALSE(out.empty());
  WriteFile(t_ / "keys/other.key", std::string(64, 'k'));
  HandOver();
  r = AsCron({"vaulton", "verify", out, "-K", t_ / "keys/other.key"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ErrorLines(r.err) + ErrorLines(r.out), 1) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("decryption failed (wrong password or tampered file)"), std::string::npos)
      << r.out << r.err;

  std::string bytes = ReadFile(out);
  bytes[bytes.size() * 3 / 4] ^= 0x01;
  WriteFile(out, bytes);
  r = AsCron({"vaulton", "verify", out, "-K", t_ / "keys/backup.key"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE((r.out + r.err).find("the key is right, but the content fails its check"), std::string::npos)
      << r.out << r.err;
}

// A destination that fills up: status 1, one message, nothing left in it.
TEST_F(Nightly, AFullDiskLeavesNothingBehind) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  Put(t_ / "work/big.bin", Pattern(3 * 1024 * 1024, 5));  // does not compress below 2 MiB
  TestMount disk(t_ / "disk", {"/usr/bin/mount", "-t", "tmpfs", "-o", "size=2m,mode=0755,nosuid,nodev", "tmpfs"});
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.error();
  HandOver();

  RunResult r = Backup(t_ / "work", t_ / "disk");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ErrorLines(r.err), 1) << r.err;
  EXPECT_NE(r.err.find("no space left on device"), std::string::npos) << r.err;
  EXPECT_TRUE(stdfs::is_empty(t_ / "disk")) << "nothing is left behind";
  EXPECT_TRUE(stdfs::exists(t_ / "work/big.bin"));
}

}  // namespace
}  // namespace vaulton::testing
