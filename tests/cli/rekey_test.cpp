#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "file_cmds.hpp"

namespace vaulton::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNewPassword = "a new and longer password";
constexpr const char* kDecryptFailed = "decryption failed (wrong password or tampered file)";
constexpr const char* kDamaged =
    "the key is right, but the content fails its check: the file is damaged or was changed";

class Rekey : public ::testing::Test {
 protected:
  RunResult Run(std::vector<std::string> args, RunOptions opts = {}) {
    args.insert(args.begin(), {"rekey", "--kdf", "pbkdf2"});
    return RunIn(d.path(), args, opts);
  }
  // The stored name and content the container opens to with `key` (flags).
  std::pair<RunResult, std::string> Open(const std::string& file, std::vector<std::string> key) {
    fs::create_directories(d / "out");
    key.insert(key.begin(), {"decrypt", "-k", "-o", "out/x", file});
    RunResult r = RunIn(d.path(), key);
    std::string content = r.status == 0 ? ReadFile(d / "out/x") : "";
    fs::remove(d / "out/x");
    return {r, content};
  }
  TempDir d;
};

TEST_F(Rekey, RoundTripKeepsStoredNameAndMode) {
  const std::string plain = Pattern(3 << 20);  // more than one piece
  WriteFile(d / "a.vtn", MakeContainer("a.txt", plain));
  WriteFile(d / "h.vtn", MakeContainer(".hidden", "hidden content"));
  ASSERT_EQ(::chmod((d / "a.vtn").c_str(), 0640), 0);

  RunResult r = Run({"a.vtn", "h.vtn", "-P", kPassword, "--new-password", kNewPassword});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text(r.out), "✓ Rekeyed a.vtn [pbkdf2]\n✓ Rekeyed h.vtn [pbkdf2]\n"
            "Processed 2 files: 2 succeeded, 0 failed\n");
  EXPECT_EQ(ListDir(d.path()), (std::vector<std::string>{"a.vtn", "h.vtn"}));
  EXPECT_EQ(Mode(d / "a.vtn"), 0640u);  // the old container's

  auto [old, none] = Open("a.vtn", {"-P", kPassword});
  EXPECT_EQ(old.status, 1);
  EXPECT_TRUE(Contains(Text(old.err), kDecryptFailed)) << old.err;
  auto [ok, content] = Open("a.vtn", {"-P", kNewPassword});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(content, plain);

  // The stored names come back on an ordinary decryption.
  RunResult dec = RunIn(d.path(), {"decrypt", "a.vtn", "h.vtn", "-P", kNewPassword});
  EXPECT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(ReadFile(d / "a.txt"), plain);
  EXPECT_EQ(ReadFile(d / ".hidden"), "hidden content");
}

// Each way of giving the key material: the new keyfile alone (no password
// in the new key), the two-line pipe form of --stdin, and the environment.
TEST_F(Rekey, NewKeyMaterialSources) {
  WriteFile(d / "new.key", Pattern(32, 7));
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> stdin_data;
    std::map<std::string, std::string> env;
    std::vector<std::string> opens;  // the key that opens the result
  };
  const std::vector<Case> cases = {
      {{"-P", kPassword, "--new-keyfile", "new.key"}, {}, {}, {"-K", "new.key"}},
      {{"-s"}, std::string(kPassword) + "\n" + kNewPassword + "\n", {}, {"-P", kNewPassword}},
      {{"-P", kPassword}, {}, {{"VAULTON_NEW_KEY", kNewPassword}}, {"-P", kNewPassword}},
      {{"-P", kPassword, "--new-keyfile", "new.key", "--new-password", "pw2 long enough"}, {}, {},
       {"-K", "new.key", "-P", "pw2 long enough"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    WriteFile(d / "a.vtn", MakeContainer("a.txt", "content"));
    RunOptions o;
    o.stdin_data = c.stdin_data;
    o.env = c.env;
    std::vector<std::string> args = c.args;
    args.push_back("a.vtn");
    RunResult r = Run(args, o);
    ASSERT_EQ(r.status, 0) << r.err;
    auto [ok, content] = Open("a.vtn", c.opens);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(content, "content");
  }
  // A keyfile alone is the whole new key: its password does not open it.
  auto [withPw, none] = Open("a.vtn", {"-K", "new.key", "-P", kPassword});
  EXPECT_EQ(withPw.status, 1);
}

TEST_F(Rekey, NoNewKeyMaterialRefusedBeforePrompt) {
  WriteFile(d / "a.vtn", MakeContainer("a.txt", "content"));
  RunResult r = Run({"a.vtn", "-P", kPassword});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(Text(r.err), "No new password or keyfile provided")) << r.err;
}

// A failure leaves the container byte for byte as it was and nothing else
// in its folder.
TEST_F(Rekey, FailuresLeaveTheContainer) {
  const std::string good = MakeContainer("a.txt", Pattern(2 << 20));
  std::string tampered = good;
  tampered[tampered.size() - 100] ^= 1;  // in the last piece: found only at the end
  struct Case {
    const char* what;
    std::string bytes;
    const char* password;
    const char* message;
  };
  for (const Case& c : {Case{"wrong key", good, "not the password", kDecryptFailed},
                        Case{"tampered", tampered, kPassword, kDamaged}}) {
    SCOPED_TRACE(c.what);
    WriteFile(d / "a.vtn", c.bytes);
    RunResult r = Run({"a.vtn", "-P", c.password, "--new-password", kNewPassword});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Text(r.err), std::string("ERROR: a.vtn: ") + c.message + "\n");
    EXPECT_EQ(ReadFile(d / "a.vtn"), c.bytes);
    EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{"a.vtn"});
  }
}

// The container changes just before the new one would replace it (the run
// is held there for it): another file put at its name, or the same file
// rewritten in place. What is there then stays, and the rekeyed container
// is dropped.
TEST_F(Rekey, ContainerChangedBeforeReplace) {
  const std::string good = MakeContainer("a.txt", "content");
  const std::string newer = MakeContainer("a.txt", "newer content");
  const struct {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> left;
  } rows[] = {
      {"swapped",
       [&] {
         fs::rename(d / "a.vtn", d / "a.orig");
         WriteFile(d / "a.vtn", newer);
       },
       {"a.orig", "a.vtn"}},
      {"rewritten in place", [&] { WriteFile(d / "a.vtn", newer); }, {"a.vtn"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& n : ListDir(d.path())) fs::remove(d / n);
    WriteFile(d / "a.vtn", good);
    StopPoint stop("before-replace");
    RunOptions o;
    stop.HoldIn(o, [&](pid_t) { row.change(); });
    RunResult r = Run({"a.vtn", "-P", kPassword, "--new-password", kNewPassword}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(Text(r.err), "ERROR: a.vtn: a.vtn changed before it could be replaced")) << r.err;
    EXPECT_EQ(ReadFile(d / "a.vtn"), newer);
    if (Exists(d / "a.orig")) {
      EXPECT_EQ(ReadFile(d / "a.orig"), good);
    }
    EXPECT_EQ(ListDir(d.path()), row.left);
  }
}

// The new keyfile is never an input either: a pattern that matches it
// leaves it out, so no container comes to depend on bytes that are gone.
TEST_F(Rekey, NewKeyfileIsNeverAnInput) {
  const std::string doc = MakeContainer("doc.txt", "doc");
  const std::string key = MakeContainer("nk.txt", "a container used as the new keyfile");
  WriteFile(d / "doc.vtn", doc);
  WriteFile(d / "nk.vtn", key);
  RunResult r = Run({"*.vtn", "-P", kPassword, "--new-keyfile", "nk.vtn"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(Text(r.err), "WARNING: nk.vtn: skipped (the keyfile of this run)")) << r.err;
  EXPECT_EQ(ReadFile(d / "nk.vtn"), key);
  auto [ok, content] = Open("doc.vtn", {"-K", "nk.vtn"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(content, "doc");
}

// Ctrl+C, then a termination signal, at the last moment, when the new
// container already has its temporary name in the folder (two different
// signals, so that neither can merge into the other while pending): the run
// ends by the second, that name is removed, and the old container stays as
// it was.
TEST_F(Rekey, InterruptedAtTheReplace) {
  const std::string good = MakeContainer("a.txt", "content");
  WriteFile(d / "a.vtn", good);
  StopPoint stop("before-replace");
  RunOptions o;
  stop.Set(o);
  // Held there, it is never let go: the second signal ends it.
  o.on_start = [&](pid_t pid) {
    if (!stop.Reached()) return;
    ::kill(pid, SIGINT);
    ::kill(pid, SIGTERM);
  };
  RunResult r = Run({"a.vtn", "-P", kPassword, "--new-password", kNewPassword}, o);
  EXPECT_EQ(r.signal, SIGTERM) << r.err;
  EXPECT_EQ(ReadFile(d / "a.vtn"), good);
  EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{"a.vtn"});
}

// SIGKILL at the one moment the replace cannot cover: the new container has
// its temporary name and the rename has not yet been made (the run is held
// there and killed). The name still holds the old container whole, and the
// one name left over is a complete container under the new key.
TEST_F(Rekey, KilledBetweenLinkAndRename) {
  const std::string good = MakeContainer("a.txt", "content");
  WriteFile(d / "a.vtn", good);
  StopPoint stop("before-replace");
  RunOptions o;
  stop.Set(o);
  o.on_start = [&](pid_t pid) {
    if (stop.Reached()) ::kill(pid, SIGKILL);
  };
  RunResult r = Run({"a.vtn", "-P", kPassword, "--new-password", kNewPassword}, o);
  EXPECT_EQ(r.signal, SIGKILL) << r.err;
  EXPECT_EQ(ReadFile(d / "a.vtn"), good);
  const std::vector<std::string> left = TempFiles(d.path());
  ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(ListDir(d.path()));
  EXPECT_EQ(ListDir(d.path()), (std::vector<std::string>{left[0], "a.vtn"}));
  auto [ok, content] = Open(left[0], {"-P", kNewPassword});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(content, "content");
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::string UserName(uid_t uid) {
  const struct passwd* pw = ::getpwuid(uid);
  return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  const struct group* gr = ::getgrgid(gid);
  return gr != nullptr ? gr->gr_name : std::to_string(gid);
}

// Run by root, the new container belongs to whoever owned the old one, with
// its group and mode (a read-only one stays read-only), and nothing is said.
TEST_F(Rekey, RootKeepsOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const std::string good = MakeContainer("a.txt", "content");
  const struct {
    uid_t uid;
    gid_t gid;
    mode_t mode;
  } rows[] = {{65534, 65534, 0640}, {1234, 4321, 0444}, {0, 65534, 0604}};
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{}:{} {:04o}", row.uid, row.gid, row.mode));
    WriteFile(d / "a.vtn", good);
    ASSERT_EQ(::chown((d / "a.vtn").c_str(), row.uid, row.gid), 0);
    ASSERT_EQ(::chmod((d / "a.vtn").c_str(), row.mode), 0);
    RunResult r = Run({"a.vtn", "-P", kPassword, "--new-password", kNewPassword});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Text(r.err), "");
    const struct stat st = StatOf(d / "a.vtn");
    EXPECT_EQ(st.st_uid, row.uid);
    EXPECT_EQ(st.st_gid, row.gid);
    EXPECT_EQ(st.st_mode & 07777, row.mode);
    auto [ok, content] = Open("a.vtn", {"-P", kNewPassword});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(content, "content");
    EXPECT_EQ(ListDir(d.path()), (std::vector<std::string>{"a.vtn", "out"}));
    fs::remove(d / "a.vtn");
  }
}

// Run by the owner (nobody, when the tests run as root): the mode and a group
// the owner is in are kept; a group it is not in cannot be given, and the
// warning says what the container has instead.
TEST_F(Rekey, OwnerKeepsModeAndOwnGroup) {
  const bool root = ::geteuid() == 0;
  const uid_t uid = root ? 65534 : ::geteuid();
  const gid_t gid = root ? 65534 : ::getegid();
  const std::string good = MakeContainer("a.txt", "content");
  if (root) {
    ASSERT_EQ(::chown(d.path().c_str(), uid, gid), 0);
  }
  const struct {
    const char* what;
    gid_t group;  // the container's group before
    std::string warning;
  } rows[] = {
      {"own group", gid, ""},
      {"a group the owner is not in", 0,
       fmt::format("WARNING: a.vtn: group could not be kept (now {}:{})\n", UserName(uid), GroupName(gid))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.group != gid && !root) {
      GTEST_SKIP() << "a container in a group its owner is not in needs root to make";
    }
    WriteFile(d / "a.vtn", good);
    ASSERT_EQ(::chown((d / "a.vtn").c_str(), uid, row.group), 0);
    ASSERT_EQ(::chmod((d / "a.vtn").c_str(), 0640), 0);
    std::vector<std::string> argv = {VAULTON_BIN, "rekey", "--kdf", "pbkdf2", "a.vtn", "-P", kPassword,
                                     "--new-password", kNewPassword};
    if (root) argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    RunOptions o;
    o.cwd = d.path();
    RunResult r = RunProgram(argv, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Text(r.err), row.warning);
    const struct stat st = StatOf(d / "a.vtn");
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    auto [ok, content] = Open("a.vtn", {"-P", kNewPassword});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(content, "content");
    EXPECT_EQ(TempFiles(d.path()), std::vector<std::string>{});
    fs::remove(d / "a.vtn");
  }
}

// Other hard links to a container still name the old one, which still opens
// with the old key: the run says so, with the count, and rekeys the name it
// was given.
TEST_F(Rekey, OtherHardLinksAreNamed) {
  const std::string good = MakeContainer("a.txt", "content");
  WriteFile(d / "a.vtn", good);
  fs::create_hard_link(d / "a.vtn", d / "b.vtn");
  fs::create_hard_link(d / "a.vtn", d / "c.vtn");
  RunResult r = Run({"a.vtn", "-P", kPassword, "--new-password", kNewPassword});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text(r.err),
            "WARNING: a.vtn: only this name was rekeyed (it had 3 hard links; the others still open with the old key)\n");
  EXPECT_EQ(Text(r.out), "✓ Rekeyed a.vtn [pbkdf2]\n");
  auto [ok, content] = Open("a.vtn", {"-P", kNewPassword});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(content, "content");
  EXPECT_EQ(ReadFile(d / "b.vtn"), good);
  EXPECT_EQ(StatOf(d / "b.vtn").st_nlink, 2u);
  EXPECT_EQ(StatOf(d / "a.vtn").st_nlink, 1u);
  EXPECT_EQ(ListDir(d.path()), (std::vector<std::string>{"a.vtn", "b.vtn", "c.vtn", "out"}));
}

}  // namespace
}  // namespace vaulton::testing
