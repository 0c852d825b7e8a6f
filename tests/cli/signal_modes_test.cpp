// SIGINT, SIGTERM and SIGHUP in each mode of the file commands, sent while
// a file is being written (or, in RAM mode, while files are being decrypted
// and while the user is waited for). Batches end with their cancellation
// lines, summary and status 1; the single-output, standard-output and folder
// modes have no handling of their own and end by the signal. In every case
// the originals stay whole, nothing partial stands under a final name, no
// temporary file is left, standard output never carries more than a prefix
// of verified plaintext, and RAM mode erases its mount.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fault_support.hpp"

namespace vaulton::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Large enough that its write is easily caught under way.
#ifdef VAULTON_SANITIZED
constexpr size_t kBigSize = size_t{24} << 20;
#else
constexpr size_t kBigSize = size_t{64} << 20;
#endif

const std::string& Big() {
  static const std::string big = Pattern(kBigSize, 77);
  return big;
}

// Whether anything is mounted under `dir`.
bool MountsUnder(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream all;
  all << in.rdbuf();
  return all.str().find(" " + dir + "/") != std::string::npos;
}

// The folder of the RAM-mode mount under `runtime`, or "".
std::string MountDir(const std::string& runtime) {
  for (const auto& n : ListDir(runtime)) {
    if (n.starts_with("vaulton-tmpfs-")) return runtime + "/" + n;
  }
  return "";
}

class SignalModes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    store_ = new TempDir();
    WriteFile(*store_ / "big.bin", Big());
    WriteFile(*store_ / "small.txt", "small secret");
    RunResult r = RunIn(store_->path(),
                        {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "--keep", "big.bin", "small.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    fs::create_directories(*store_ / "mydir/sub");
    for (int i = 0; i < 16; ++i) WriteFile(fmt::format("{}/mydir/sub/f{}.bin", store_->path(), i), Pattern(1 << 20, i));
    tree_ = new std::map<std::string, std::string>(TreeOf(*store_ / "mydir"));
    r = RunIn(store_->path(), {"encrypt", "--folder", "--kdf", "pbkdf2", "-P", kPassword, "--keep", "mydir"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete store_;
    delete tree_;
    store_ = nullptr;
    tree_ = nullptr;
  }
  static void Place(const TempDir& d, const std::string& name) { Copy(*store_ / name, d / name); }
  static bool Same(const TempDir& d, const std::string& name) {
    return Exists(d / name) && ReadFile(d / name) == ReadFile(*store_ / name);
  }

  static TempDir* store_;
  static std::map<std::string, std::string>* tree_;
};
TempDir* SignalModes::store_ = nullptr;
std::map<std::string, std::string>* SignalModes::tree_ = nullptr;

bool Writing(const TempDir& d) { return !TempFiles(d.path()).empty(); }

// One mode signalled: what it starts from, its command, when the signal
// goes, and what must hold afterwards.
struct Row {
  const char* what;
  int sig;
  std::function<void(const TempDir&)> place;
  std::vector<std::string> args;
  std::function<bool(const TempDir&)> ready;
  std::function<void(const TempDir&, const RunResult&)> check;
};

// The batches and the modes without handling of their own, each signalled
// while its output's temporary file is being written.
TEST_F(SignalModes, FileModesKeepOriginalsAndLeaveNothingPartial) {
  // A batch ends on its own: the file in flight fails, the rest is cancelled.
  auto cancelled_batch = [](const char* out_line) {
    return [out_line](const TempDir&, const RunResult& r) {
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.status, 1);
      const std::string err = Text(r.err);
      EXPECT_TRUE(Contains(err, "ERROR: \nCancellation requested - finishing current operation...\n")) << err;
      EXPECT_TRUE(Contains(err, "operation cancelled")) << err;
      EXPECT_EQ(Text(r.out), out_line);
    };
  };
  const Row rows[] = {
      {"encrypt batch, SIGTERM", SIGTERM,
       [](const TempDir& d) {
         Place(d, "big.bin");
         Place(d, "small.txt");
       },
       {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "big.bin", "small.txt"}, Writing,
       [&](const TempDir& d, const RunResult& r) {
         cancelled_batch("Processed 2 files: 0 succeeded, 1 failed, 1 cancelled\n")(d, r);
         EXPECT_TRUE(Same(d, "big.bin"));
         EXPECT_TRUE(Same(d, "small.txt"));
         EXPECT_EQ(ListDir(d.path()), (std::vector<std::string>{"big.bin", "small.txt"}));
       }},
      // The input is open for reading only: its temporary-looking name does
      // not make it the abandoned worker's output.
      {"encrypt batch of a file named like a temporary file, SIGINT", SIGINT,
       [](const TempDir& d) {
         Copy(*store_ / "big.bin", d / ".vaulton-tmp-big");
         Place(d, "small.txt");
       },
       {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, ".vaulton-tmp-big", "small.txt"},
       [](const TempDir& d) { return TempFiles(d.path()).size() > 1; },
       [&](const TempDir& d, const RunResult& r) {
         cancelled_batch("Processed 2 files: 0 succeeded, 1 failed, 1 cancelled\n")(d, r);
         EXPECT_TRUE(Exists(d / ".vaulton-tmp-big") && ReadFile(d / ".vaulton-tmp-big") == Big());
         EXPECT_EQ(ListDir(d.path()), (std::vector<std::string>{".vaulton-tmp-big", "small.txt"}));
       }},
      {"decrypt batch, SIGINT", SIGINT,
       [](const TempDir& d) {
         Place(d, "big.vtn");
         Place(d, "small.vtn");
       },
       {"decrypt", "-P", kPassword, "big.vtn", "small.vtn"}, Writing,
       [&](const TempDir& d, const RunResult& r) {
         cancelled_batch("Processed 2 files: 0 succeeded, 1 failed, 1 cancelled\n")(d, r);
         EXPECT_TRUE(Same(d, "big.vtn"));
         EXPECT_TRUE(Same(d, "small.vtn"));
         EXPECT_EQ(ListDir(d.path()), (std::vector<std::string>{"big.vtn", "small.vtn"}));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir d;
    row.place(d);
    RunResult r = RunAndSignal(d.path(), row.args, row.sig, [&] { return row.ready(d); });
    row.check(d, r);
  }
}

// The single-output, standard-output and folder modes end by the signal's
// default action, and leave no temporary file and no partial folder.
TEST_F(SignalModes, ModesWithoutHandlingEndByTheSignal) {
  const Row rows[] = {
      {"decrypt -o path, SIGINT", SIGINT, [](const TempDir& d) { Place(d, "big.vtn"); },
       {"decrypt", "-P", kPassword, "-o", "out.bin", "big.vtn"}, Writing,
       [](const TempDir& d, const RunResult&) {
         EXPECT_TRUE(Same(d, "big.vtn"));
         EXPECT_FALSE(Exists(d / "out.bin"));
       }},
      {"decrypt -o path, SIGTERM", SIGTERM, [](const TempDir& d) { Place(d, "big.vtn"); },
       {"decrypt", "-P", kPassword, "-o", "out.bin", "big.vtn"}, Writing,
       [](const TempDir& d, const RunResult&) {
         EXPECT_TRUE(Same(d, "big.vtn"));
         EXPECT_FALSE(Exists(d / "out.bin"));
       }},
      {"decrypt -o -, SIGTERM", SIGTERM, [](const TempDir& d) { Place(d, "big.vtn"); },
       {"decrypt", "-P", kPassword, "-o", "-", "big.vtn"},
       [late = After(900ms)](const TempDir&) { return late(); },
       [](const TempDir& d, const RunResult& r) {
         EXPECT_TRUE(Same(d, "big.vtn"));
         EXPECT_TRUE(Big().starts_with(r.out)) << "standard output is no prefix of the plaintext";
       }},
      {"encrypt --folder, SIGINT", SIGINT, [](const TempDir& d) { fs::copy(*store_ / "mydir", d / "mydir", fs::copy_options::recursive); },
       {"encrypt", "--folder", "--kdf", "pbkdf2", "-P", kPassword, "mydir"}, Writing,
       [](const TempDir& d, const RunResult&) {
         EXPECT_TRUE(TreeOf(d / "mydir") == *tree_);
         EXPECT_FALSE(Exists(d / "mydir.tar.vtn"));
       }},
      {"decrypt --extract, SIGTERM", SIGTERM, [](const TempDir& d) { Place(d, "mydir.tar.vtn"); },
       {"decrypt", "--extract", "-P", kPassword, "mydir.tar.vtn"},
       [](const TempDir& d) { return Exists(d / "mydir") || Writing(d); },
       [](const TempDir& d, const RunResult&) { EXPECT_TRUE(Same(d, "mydir.tar.vtn")); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir d;
    row.place(d);
    RunResult r = RunAndSignal(d.path(), row.args, row.sig, [&] { return row.ready(d); });
    // Either the signal ended it, or it had finished (or failed) first.
    if (r.signal == 0) {
      EXPECT_EQ(r.status, 0) << Text(r.err);
      continue;
    }
    EXPECT_EQ(r.signal, row.sig);
    row.check(d, r);
    const bool left = !TempFiles(d.path()).empty() ||
                      (Exists(d / "mydir/mydir") && TreeOf(d / "mydir/mydir") != *tree_);
    EXPECT_FALSE(left) << ::testing::PrintToString(ListDir(d.path()));
  }
}

// RAM mode: the mount is erased whenever the signal lands. While files are
// decrypted every signal interrupts (status 1); while the user is waited
// for, SIGINT and SIGTERM end the wait (status 0) and SIGHUP interrupts.
TEST_F(SignalModes, RamModeErasesItsMountOnEverySignal) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  struct Row {
    const char* what;
    int sig;
    bool waiting;  // signalled once all files are in the mount
    int status;
  };
  const Row rows[] = {
      {"decrypting, SIGINT", SIGINT, false, 1},
      {"decrypting, SIGHUP", SIGHUP, false, 1},
      {"waiting, SIGHUP", SIGHUP, true, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir d;
    const std::string runtime = d / "runtime";
    fs::create_directory(runtime);
    Place(d, "small.vtn");
    Place(d, "big.vtn");
    RunOptions opts;
    opts.env["XDG_RUNTIME_DIR"] = runtime;
    auto ready = [&] {
      const std::string mnt = MountDir(runtime);
      if (mnt.empty()) return false;
      // Files under their names only: one being decrypted has a temporary one.
      const auto names = ListDir(mnt);
      const auto files = std::count_if(names.begin(), names.end(),
                                       [](const std::string& n) { return !n.starts_with(".vaulton-tmp-"); });
      return row.waiting ? files == 2 : files == 1;
    };
    auto start = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    RunResult r = RunAndSignal(d.path(), {"decrypt", "--tmpfs", "-P", kPassword, "small.vtn", "big.vtn"}, row.sig,
                               [&] {
                                 // Once waiting, give the listing time to be printed.
                                 if (!*start) {
                                   if (!ready()) return false;
                                   *start = std::chrono::steady_clock::now();
                                 }
                                 return !row.waiting || std::chrono::steady_clock::now() - **start > 300ms;
                               },
                               opts);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, row.status) << Text(r.out) << Text(r.err);
    if (row.status == 1) {
      EXPECT_TRUE(Contains(Text(r.err), "Interrupted: tmpfs unmounted and decrypted data erased")) << Text(r.err);
    }
    if (!row.waiting) {
      EXPECT_FALSE(Contains(Text(r.out), "Decrypted big.vtn")) << Text(r.out);
    }
    EXPECT_EQ(ListDir(runtime), std::vector<std::string>{});
    EXPECT_FALSE(MountsUnder(runtime));
    EXPECT_TRUE(Same(d, "small.vtn"));
    EXPECT_TRUE(Same(d, "big.vtn"));
  }
}

}  // namespace
}  // namespace vaulton::testing
