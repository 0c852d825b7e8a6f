#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "file_cmds.hpp"

namespace vaulton::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNewPassword = "a new and longer password";
constexpr const char* kDecryptFailed = "decryption failed (wrong password or tampered file)";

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

  RunResult r = Run({"a.vtn", "h.vtn", "-P", kPassword, "--new-password", kNewPassword});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text(r.out), "✓ Rekeyed a.vtn [pbkdf2]\n✓ Rekeyed h.vtn [pbkdf2]\n"
            "Processed 2 files: 2 succeeded, 0 failed\n");
  EXPECT_EQ(ListDir(d.path()), (std::vector<std::string>{"a.vtn", "h.vtn"}));
  EXPECT_EQ(Mode(d / "a.vtn"), 0600u);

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
  };
  for (const Case& c : {Case{"wrong key", good, "not the password"}, Case{"tampered", tampered, kPassword}}) {
    SCOPED_TRACE(c.what);
    WriteFile(d / "a.vtn", c.bytes);
    RunResult r = Run({"a.vtn", "-P", c.password, "--new-password", kNewPassword});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Text(r.err), std::string("ERROR: a.vtn: ") + kDecryptFailed + "\n");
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

}  // namespace
}  // namespace vaulton::testing
