// The terminating signals in each mode of the file commands, sent while a
// file is being written (or, in RAM mode, while files are being decrypted
// and while the user is waited for), and standard output closed under way.
// SIGINT and SIGTERM cancel a batch, which ends with its cancellation lines,
// summary and status 1; every other case ends by the signal (SIGPIPE for the
// closed output). In every case the originals stay whole, nothing partial
// stands under a final name, no temporary file is left, standard output
// never carries more than a prefix of verified plaintext, and RAM mode erases
// its mount. Every signal of the file modes lands while the run is under
// way, never after it: held at a test point where the mode has one, stopped
// mid-write otherwise, or blocked on its standard output (Landing). decrypt
// -o path also runs on the named fallback, where only the clean-up removes
// the temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

bool Writing(const TempDir& d) { return !UnfinishedOutputs(d.path()).empty(); }

// The run writes an output that has no final name yet under a
// ".vaulton-tmp-*" name: the named fallback is in use.
bool WritingNamed(const TempDir& d) { return Writing(d) && !TempFiles(d.path()).empty(); }

// One mode signalled: what it starts from, its command, how the signal is
// made to land mid-run, and what must hold afterwards.
struct Row {
  const char* what;
  int sig;
  std::function<void(const TempDir&)> place;
  std::vector<std::string> args;
  std::function<Landing(const TempDir&)> landing;
  std::function<void(const TempDir&, const RunResult&)> check;
};

auto HeldAt(const char* point) {
  return [point](const TempDir&) { return AtPoint(point); };
}
// Stopped while an output of the run is being written.
Landing StoppedWriting(const TempDir& d) {
  return StoppedWhen([&d] { return Writing(d); });
}

RunResult RunRow(const TempDir& d, const Row& row) {
  return RunSignalledMidRun([&](RunOptions o) { return RunIn(d.path(), row.args, std::move(o)); }, row.sig,
                            row.landing(d));
}

// The batches and the modes without handling of their own, each signalled
// while its output's temporary file is being written.
TEST_F(SignalModes, FileModesKeepOriginalsAndLeaveNothingPartial) {
  // A batch ends on its own: the file in flight fails, the rest is cancelled.
  auto cancelled_batch = [](const char* out_line) {
    return [out_line](const TempDir&, const RunResult& r) {
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.status, 1);
      const std::string err = Text(r.err);
      EXPECT_TRUE(Contains("\n" + err, "\nERROR: Cancellation requested - finishing current operation...\n")) << err;
      EXPECT_FALSE(Contains(err, "ERROR: \n")) << err;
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
       {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "big.bin", "small.txt"}, HeldAt("read"),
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
       {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, ".vaulton-tmp-big", "small.txt"}, HeldAt("read"),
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
       {"decrypt", "-P", kPassword, "big.vtn", "small.vtn"}, StoppedWriting,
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
    RunResult r = RunRow(d, row);
    row.check(d, r);
  }
}

// Every other case ends by the signal, after the clean-ups: no temporary
// file and no partial folder is left, and no output name appears.
TEST_F(SignalModes, OtherCasesEndByTheSignalAfterTheCleanups) {
  auto originals_and_no_output = [](const char* original, const char* output) {
    return [original, output](const TempDir& d, const RunResult&) {
      EXPECT_TRUE(Same(d, original));
      EXPECT_FALSE(Exists(d / output));
    };
  };
  auto two_files = [](const TempDir& d) {
    Place(d, "big.vtn");
    Place(d, "small.vtn");
  };
  auto folder = [](const TempDir& d) { fs::copy(*store_ / "mydir", d / "mydir", fs::copy_options::recursive); };
  auto folder_whole = [](const TempDir& d, const RunResult&) {
    EXPECT_TRUE(TreeOf(d / "mydir") == *tree_);
    EXPECT_FALSE(Exists(d / "mydir.tar.vtn"));
  };
  const std::vector<std::string> batch = {"decrypt", "-P", kPassword, "big.vtn", "small.vtn"};
  const std::vector<std::string> encrypt_folder = {"encrypt", "--folder", "--kdf", "pbkdf2", "-P", kPassword, "mydir"};
  const std::vector<std::string> extract = {"decrypt", "--extract", "-P", kPassword, "mydir.tar.vtn"};
  // Held before its first entry: the staging folder goes, nothing takes the
  // folder's name, the container stays.
  auto no_extraction = [](const TempDir& d, const RunResult&) {
    EXPECT_FALSE(Exists(d / "mydir"));
    EXPECT_TRUE(Same(d, "mydir.tar.vtn"));
    EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{"mydir.tar.vtn"});
  };
  std::vector<Row> rows = {
      {"decrypt batch, SIGHUP", SIGHUP, two_files, batch, StoppedWriting,
       originals_and_no_output("big.vtn", "big.bin")},
      {"decrypt batch, SIGQUIT", SIGQUIT, two_files, batch, StoppedWriting,
       originals_and_no_output("big.vtn", "big.bin")},
      {"decrypt -o -, SIGTERM", SIGTERM, [](const TempDir& d) { Place(d, "big.vtn"); },
       {"decrypt", "-P", kPassword, "-o", "-", "big.vtn"}, [](const TempDir&) { return BlockedOnStandardOutput(); },
       [](const TempDir& d, const RunResult& r) {
         EXPECT_TRUE(Same(d, "big.vtn"));
         EXPECT_FALSE(r.out.empty());
         EXPECT_LT(r.out.size(), Big().size());
         EXPECT_TRUE(Big().starts_with(r.out)) << "standard output is no prefix of the plaintext";
       }},
      {"encrypt --folder, SIGINT", SIGINT, folder, encrypt_folder, StoppedWriting, folder_whole},
      {"encrypt --folder, SIGHUP", SIGHUP, folder, encrypt_folder, StoppedWriting, folder_whole},
      {"decrypt --extract, SIGTERM", SIGTERM, [](const TempDir& d) { Place(d, "mydir.tar.vtn"); }, extract,
       HeldAt("extract-entry"), no_extraction},
      {"decrypt --extract, SIGHUP", SIGHUP, [](const TempDir& d) { Place(d, "mydir.tar.vtn"); }, extract,
       HeldAt("extract-entry"), no_extraction},
  };
  // The signals whose default action ends a process without a word from it:
  // each gets the same clean-up and the same end.
  const std::vector<std::string> extract_keep = {"decrypt", "--extract", "-k", "-P", kPassword, "mydir.tar.vtn"};
  for (auto [what, sig] : {std::pair{"decrypt --extract -k, SIGUSR1", SIGUSR1},
                           std::pair{"decrypt --extract -k, SIGUSR2", SIGUSR2},
                           std::pair{"decrypt --extract -k, SIGALRM", SIGALRM},
                           std::pair{"decrypt --extract -k, SIGPROF", SIGPROF},
                           std::pair{"decrypt --extract -k, SIGRTMIN", SIGRTMIN}}) {
    rows.push_back({what, sig, [](const TempDir& d) { Place(d, "mydir.tar.vtn"); }, extract_keep,
                    HeldAt("extract-entry"), no_extraction});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir d;
    row.place(d);
    RunResult r = RunRow(d, row);
    EXPECT_EQ(r.signal, row.sig) << Text(r.err);
    row.check(d, r);
    EXPECT_EQ(TempFiles(d.path()), std::vector<std::string>{});
  }
}

// decrypt -o path: every terminating signal, sent while the output is being
// written, ends the run by that signal after its clean-up, with the
// container whole and neither the output nor its temporary file left.
// Where outputs are unnamed files the file would go with the process
// anyway; on the named fallback (/proc hidden) only the clean-up removes
// it, so a signal the guard does not take shows there.
void OutputPathEndsByEverySignal(const std::function<std::vector<std::string>(std::vector<std::string>)>& wrap,
                                 const std::function<bool(const TempDir&)>& under_way,
                                 const std::function<void(const TempDir&)>& place,
                                 const std::function<bool(const TempDir&)>& whole) {
  for (auto [what, sig] : {std::pair{"SIGINT", SIGINT}, std::pair{"SIGTERM", SIGTERM}, std::pair{"SIGHUP", SIGHUP},
                           std::pair{"SIGQUIT", SIGQUIT}, std::pair{"SIGVTALRM", SIGVTALRM},
                           std::pair{"SIGXCPU", SIGXCPU}, std::pair{"SIGIO", SIGIO}, std::pair{"SIGPWR", SIGPWR},
                           std::pair{"SIGSTKFLT", SIGSTKFLT}, std::pair{"SIGRTMAX", SIGRTMAX}}) {
    SCOPED_TRACE(what);
    TempDir d;
    place(d);
    RunResult r = RunSignalledMidRun(
        [&](RunOptions o) {
          o.cwd = d.path();
          return RunProgram(wrap({VAULTON_BIN, "decrypt", "-P", kPassword, "-o", "out.bin", "big.vtn"}), o);
        },
        sig, StoppedWhen([&] { return under_way(d); }));
    EXPECT_EQ(r.signal, sig) << Text(r.err);
    EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{"big.vtn"});
    EXPECT_TRUE(whole(d));
  }
}

TEST_F(SignalModes, OutputPathEndsByEverySignalAfterItsCleanup) {
  if (!UnnamedFilesIn(store_->path())) GTEST_SKIP() << "this file system has no unnamed files";
  OutputPathEndsByEverySignal([](std::vector<std::string> argv) { return argv; },
                              [](const TempDir& d) { return Writing(d) && TempFiles(d.path()).empty(); },
                              [](const TempDir& d) { Place(d, "big.vtn"); },
                              [](const TempDir& d) { return Same(d, "big.vtn"); });
}

TEST_F(SignalModes, OutputPathOnTheNamedFallbackLeavesNoTemporaryFile) {
  if (!CanHideProc()) {
    GTEST_SKIP() << "hiding /proc from the run needs root, unshare(1) and a build without the sanitizers";
  }
  OutputPathEndsByEverySignal(WithoutProc, WritingNamed, [](const TempDir& d) { Place(d, "big.vtn"); },
                              [](const TempDir& d) { return Same(d, "big.vtn"); });
}

// Past the file-size limit (`ulimit -f`) a write fails like any other: the run
// ends with its error and status 1, and leaves no temporary file, no staging
// folder and no output file behind (a failed extraction of an intact
// container leaves what it wrote under the folder's name, as it says).
TEST_F(SignalModes, AFileSizeLimitEndsWithAnErrorAndLeavesNothing) {
  const struct {
    const char* what;
    const char* container;
    std::vector<std::string> args;
    std::vector<std::string> left;
  } rows[] = {
      {"decrypt --extract", "mydir.tar.vtn", {"decrypt", "--extract", "-k", "-P", kPassword, "mydir.tar.vtn"},
       {"mydir", "mydir.tar.vtn"}},
      {"decrypt -o path", "big.vtn", {"decrypt", "-k", "-P", kPassword, "-o", "out.bin", "big.vtn"}, {"big.vtn"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir d;
    Place(d, row.container);
    std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -f 1024 && exec \"$0\" \"$@\"", VAULTON_BIN};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    RunOptions opts;
    opts.cwd = d.path();
    RunResult r = RunProgram(argv, opts);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1) << Text(r.err);
    EXPECT_TRUE(Contains(Text(r.err), "file too large")) << Text(r.err);
    EXPECT_EQ(ListDir(d.path()), row.left);
    EXPECT_TRUE(Same(d, row.container));
  }
}

// The binary started in `dir` with standard input and output on pipes that
// the test holds, standard error dropped, SIGPIPE at its default action and
// core dumps allowed as far as the hard limit goes.
struct Spawned {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output

  // Closes both pipes and gives the wait status.
  int Wait() {
    close(in);
    close(out);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
};

Spawned Spawn(const std::string& dir, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv_s = {VAULTON_BIN};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
    for (int fd = 3; fd < 256; ++fd) close(fd);
    if (chdir(dir.c_str()) != 0) _exit(127);
    unsetenv("VAULTON_KEY");
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    DefaultSignals();
    struct rlimit core;
    getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = core.rlim_max;
    setrlimit(RLIMIT_CORE, &core);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  return {pid, in[1], out[0]};
}

// Runs the binary with its standard output closed as soon as one line has
// been read from it, as `| head -n 1` does. Gives the wait status.
int RunReadingOneLine(const std::string& dir, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {}) {
  Spawned child = Spawn(dir, args, env);
  char c = 0;
  while (read(child.out, &c, 1) == 1 && c != '\n') {
  }
  return child.Wait();
}

// Nobody reads standard output any more: the next write ends the process by
// SIGPIPE, after the clean-ups.
TEST_F(SignalModes, AClosedOutputEndsBySigpipeAfterTheCleanups) {
  TempDir d;
  fs::copy(*store_ / "mydir", d / "mydir", fs::copy_options::recursive);
  const int status = RunReadingOneLine(d.path(), {"encrypt", "--folder", "--kdf", "pbkdf2", "-P", kPassword, "mydir"});
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
  EXPECT_TRUE(TreeOf(d / "mydir") == *tree_);
  EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{"mydir"});
}

// A run that aborts writes no core file, even where the limit allows one:
// the core would hold the key material.
TEST(GuardedRun, AnAbortedRunWritesNoCore) {
  TempDir d;
  Spawned child = Spawn(d.path(), {"string", "decrypt", "-s", "--text", "QQ=="});  // waits for the password line
  // The guard is installed (core dumps off) once the terminating signals
  // show as blocked: that is the last step of its installation.
  const std::string status_file = fmt::format("/proc/{}/status", child.pid);
  EXPECT_TRUE(PollUntil(
      [&] {
        std::ifstream in(status_file);
        for (std::string line; std::getline(in, line);) {
          if (!line.starts_with("SigBlk:")) continue;
          const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
          const unsigned long long want = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGHUP - 1)) |
                                          (1ull << (SIGQUIT - 1)) | (1ull << (SIGPIPE - 1));
          return (blocked & want) == want;
        }
        return false;
      },
      std::chrono::seconds(60)));
  kill(child.pid, SIGABRT);
  const int status = child.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  EXPECT_FALSE(WCOREDUMP(status));
  EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{});
}

// A container far larger than memory ends with one banner and status 1,
// never with an abort (an allocation that fails is an error like any other).
TEST(GuardedRun, AHugeContainerEndsWithOneBanner) {
#ifdef VAULTON_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator aborts on a request this large instead of failing it";
#endif
  TempDir d;
  const std::string huge = d / "huge.vtn";
  WriteFile(huge, "");
  ASSERT_EQ(truncate(huge.c_str(), off_t{64} << 30), 0);
  RunResult r = RunIn(d.path(), {"reveal", "-P", kPassword, "huge.vtn"});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Count(Text(r.err), "ERROR: "), 1u) << Text(r.err);
  EXPECT_EQ(r.out, "");
}

// RAM mode: the mount is erased whenever the signal lands. While the user is
// waited for, SIGINT and SIGTERM end the wait (the tmpfs tests cover that);
// every other signal, and any signal while files are decrypted, erases the
// mount and ends the process by the signal. So does a closed standard output.
TEST_F(SignalModes, RamModeErasesItsMountOnEverySignal) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  struct Row {
    const char* what;
    int sig;
    bool waiting;  // signalled once all files are in the mount
  };
  const Row rows[] = {
      {"decrypting, SIGINT", SIGINT, false},
      {"decrypting, SIGHUP", SIGHUP, false},
      {"waiting, SIGHUP", SIGHUP, true},
      {"waiting, SIGQUIT", SIGQUIT, true},
  };
  const std::vector<std::string> args = {"decrypt", "--tmpfs", "-P", kPassword, "small.vtn", "big.vtn"};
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
    RunResult r = RunAndSignal(d.path(), args, row.sig,
                               [&] {
                                 // Once waiting, give the listing time to be printed.
                                 if (!*start) {
                                   if (!ready()) return false;
                                   *start = std::chrono::steady_clock::now();
                                 }
                                 return !row.waiting || std::chrono::steady_clock::now() - **start > 300ms;
                               },
                               opts);
    EXPECT_EQ(r.signal, row.sig) << Text(r.out) << Text(r.err);
    EXPECT_TRUE(Contains(Text(r.err), "Interrupted: tmpfs unmounted and decrypted data erased")) << Text(r.err);
    if (!row.waiting) {
      EXPECT_FALSE(Contains(Text(r.out), "Decrypted big.vtn")) << Text(r.out);
    }
    EXPECT_EQ(ListDir(runtime), std::vector<std::string>{});
    EXPECT_FALSE(MountsUnder(runtime));
    EXPECT_TRUE(Same(d, "small.vtn"));
    EXPECT_TRUE(Same(d, "big.vtn"));
  }
  {
    SCOPED_TRACE("standard output closed");
    TempDir d;
    const std::string runtime = d / "runtime";
    fs::create_directory(runtime);
    Place(d, "small.vtn");
    Place(d, "big.vtn");
    const int status = RunReadingOneLine(d.path(), args, {{"XDG_RUNTIME_DIR", runtime}});
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
    EXPECT_EQ(ListDir(runtime), std::vector<std::string>{});
    EXPECT_FALSE(MountsUnder(runtime));
  }
}

// A signal ignored when the run was started (SIGHUP under nohup, SIGQUIT in
// a background job of a non-interactive shell) stays ignored: the run goes
// on to its end. (SIGINT and SIGTERM are always taken: the RAM mode's wait
// ends with them.)
TEST(IgnoredSignals, StayIgnored) {
  for (auto [name, sig] : {std::pair{"HUP", SIGHUP}, std::pair{"QUIT", SIGQUIT}}) {
    SCOPED_TRACE(name);
    TempDir d;
    WriteFile(d / "a.vtn", MakeContainer("a.txt", "content"));
    StopPoint stop("before-remove");
    RunOptions o;
    o.cwd = d.path();
    stop.HoldIn(o, [sig](pid_t pid) { ::kill(pid, sig); });
    RunResult r = RunProgram({"/bin/sh", "-c", std::string("trap '' ") + name + "; exec \"$0\" decrypt -P \"$1\" a.vtn",
                              VAULTON_BIN, kPassword},
                             o);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(d / "a.txt"), "content");
    EXPECT_FALSE(Exists(d / "a.vtn"));
  }
}

}  // namespace
}  // namespace vaulton::testing
