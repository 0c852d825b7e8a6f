// The process guard, each case in a forked child that installs it: what runs
// on each way the process can end early, in which order, and how the process
// ends then.
#include "base/guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

#include "base/io.hpp"
#include "support/forked.hpp"
#include "support/fs.hpp"

namespace vaulton::guard {
namespace {

using testing::ChildEnd;
using testing::Mark;
using testing::RunForked;

[[noreturn]] void WaitForTheEnd() {
  for (;;) pause();
}

TEST(Guard, ATerminatingSignalRunsTheCleanupsNewestFirstAndEndsByIt) {
  struct Row {
    int sig;
    bool claimed;  // a claim is alive: it takes only SIGINT and SIGTERM
  };
  std::vector<Row> rows = {Row{SIGINT, false}, Row{SIGTERM, false}};
  for (int sig : {SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGPROF, SIGVTALRM, SIGXCPU, SIGIO, SIGPWR,
                  SIGSTKFLT, SIGRTMIN, SIGRTMIN + 1, SIGRTMAX})
    rows.push_back(Row{sig, true});
  for (const Row& row : rows) {
    SCOPED_TRACE(strsignal(row.sig));
    ChildEnd end = RunForked([&]() -> int {
      Install();
      Cleanup a([] { Mark('a'); });
      Cleanup b([] { Mark('b'); });
      Cleanup c([] { Mark('c'); });
      b.Dismiss();
      std::optional<Claim> claim;
      if (row.claimed) claim.emplace([](int) { Mark('x'); });
      kill(getpid(), row.sig);
      WaitForTheEnd();
    });
    EXPECT_TRUE(end.EndedBy(row.sig)) << end.status;
    EXPECT_FALSE(end.DumpedCore());
    EXPECT_EQ(end.marks, "ca");
  }
}

// The newest claim gets the first SIGINT or SIGTERM; a claim that has had
// one lets the next end the process, after the clean-ups.
TEST(Guard, ClaimsTakeOneInterruptEachNewestFirst) {
  ChildEnd end = RunForked([]() -> int {
    Install();
    std::binary_semaphore seen{0};
    Cleanup c([] { Mark('c'); });
    Claim outer([&](int sig) {
      Mark(sig == SIGTERM ? 'o' : '?');
      seen.release();
    });
    {
      Claim inner([&](int sig) {
        Mark(sig == SIGINT ? 'i' : '?');
        seen.release();
      });
      kill(getpid(), SIGINT);
      seen.acquire();
    }
    kill(getpid(), SIGTERM);
    seen.acquire();
    kill(getpid(), SIGINT);
    WaitForTheEnd();
  });
  EXPECT_TRUE(end.EndedBy(SIGINT)) << end.status;
  EXPECT_EQ(end.marks, "ioc");
}

// Every other way out runs the clean-ups too.
TEST(Guard, EveryFatalPathRunsTheCleanups) {
  struct Row {
    const char* what;
    std::function<void()> end_it;
    int sig;     // ends by this signal, or
    int status;  // exits with this status
  };
  const Row rows[] = {
      {"Exit", [] { Exit(3); }, 0, 3},
      {"a closed pipe on standard output", [] {
         int p[2];
         if (pipe(p) != 0) _exit(90);
         close(p[0]);
         dup2(p[1], STDOUT_FILENO);
         (void)io::WriteAll(STDOUT_FILENO, "nobody reads this\n", "stdout");
         _exit(91);
       }, SIGPIPE, 0},
      {"std::terminate", [] { std::terminate(); }, SIGABRT, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ChildEnd end = RunForked([&] {
      Install();
      Cleanup a([] { Mark('a'); });
      row.end_it();
      return 99;
    });
    if (row.sig != 0) {
      EXPECT_TRUE(end.EndedBy(row.sig)) << end.status;
      EXPECT_FALSE(end.DumpedCore());
    } else {
      EXPECT_TRUE(end.ExitedWith(row.status)) << end.status;
    }
    EXPECT_EQ(end.marks, "a");
  }
}

// Two threads on a fatal path at once: the clean-ups run once, and the
// process ends the way the first of them asked.
TEST(Guard, OnlyOneThreadEndsTheProcess) {
  ChildEnd end = RunForked([]() -> int {
    Install();
    Cleanup a([] { Mark('a'); });
    std::thread([] { Exit(5); }).detach();
    DieBy(SIGTERM);
  });
  EXPECT_TRUE(end.EndedBy(SIGTERM) || end.ExitedWith(5)) << end.status;
  EXPECT_EQ(end.marks, "a");
}

// No core file even where the limit allows one; the named temporary files
// are removed by the last-resort handler, the dismissed one is kept.
TEST(Guard, FatalFaultsWriteNoCoreAndRemoveTheTempNames) {
  for (int sig : {SIGABRT, SIGSEGV, SIGTRAP, SIGSYS}) {
    SCOPED_TRACE(strsignal(sig));
#ifdef VAULTON_SANITIZED
    if (sig != SIGABRT) continue;  // the sanitizer keeps its own fault handler
#endif
    testing::TempDir dir;
    testing::WriteFile(dir / "unfinished", "plaintext");
    testing::WriteFile(dir / "finished", "done");
    ChildEnd end = RunForked([&] {
      if (chdir(dir.path().c_str()) != 0) return 90;
      struct rlimit lim;
      getrlimit(RLIMIT_CORE, &lim);
      lim.rlim_cur = lim.rlim_max;
      setrlimit(RLIMIT_CORE, &lim);
      Install();
      getrlimit(RLIMIT_CORE, &lim);
      if (lim.rlim_cur != 0 || lim.rlim_max != 0) return 91;
      if (prctl(PR_GET_DUMPABLE) != 0) return 92;
      TempName unfinished("unfinished");
      TempName finished("finished");
      finished.Dismiss();
      if (sig == SIGABRT) std::abort();
      raise(sig);
      return 93;
    });
    EXPECT_TRUE(end.EndedBy(sig)) << end.status;
    EXPECT_FALSE(end.DumpedCore());
    EXPECT_FALSE(testing::Exists(dir / "unfinished"));
    EXPECT_TRUE(testing::Exists(dir / "finished"));
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with("core")) << e.path();
    }
  }
}

// A forked child gets the signal mask and the SIGXFSZ action the program
// started with. It ends with _exit, as the guard asks of a child: the
// guard's lock may have been held by the watcher thread at the fork.
TEST(Guard, AForkedChildStartsUnguarded) {
  ChildEnd end = RunForked([] {
    Install();
    const pid_t pid = fork();
    if (pid == 0) {
      PrepareChild();
      sigset_t now;
      pthread_sigmask(SIG_SETMASK, nullptr, &now);
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGALRM, SIGRTMIN}) {
        if (sigismember(&now, sig)) Mark('b');
      }
      struct sigaction xfsz;
      sigaction(SIGXFSZ, nullptr, &xfsz);
      if (xfsz.sa_handler != SIG_DFL) Mark('x');
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 80;
  });
  EXPECT_TRUE(end.ExitedWith(0)) << end.status;
  EXPECT_EQ(end.marks, "");
}

// Past the file-size limit a write comes back short and the next one fails
// with EFBIG: an error to handle, not the end of the process.
TEST(Guard, AWritePastTheFileSizeLimitFailsInsteadOfEndingTheProcess) {
  testing::TempDir scratch;
  const std::string file = scratch / "big";
  ChildEnd end = RunForked([&] {
    Install();
    struct rlimit lim = {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 11;
    const std::string data(8192, 'x');
    auto s = io::WriteAll(fd, data, "big");
    if (s || s.error().errnum != EFBIG) return 12;
    Mark('e');
    return 0;
  });
  EXPECT_TRUE(end.ExitedWith(0)) << end.status;
  EXPECT_EQ(end.marks, "e");
}

// A clean-up registered once the end has begun runs at once.
TEST(Guard, ACleanupRegisteredDuringTheEndRunsAtOnce) {
  ChildEnd end = RunForked([]() -> int {
    Install();
    std::binary_semaphore ending{0}, registered{0};
    Cleanup first([&] {
      ending.release();
      registered.acquire();  // the other thread registers meanwhile
      Mark('f');
    });
    std::thread([&] {
      ending.acquire();
      Cleanup late([] { Mark('l'); });
      registered.release();
      WaitForTheEnd();
    }).detach();
    Exit(4);
  });
  EXPECT_TRUE(end.ExitedWith(4)) << end.status;
  EXPECT_EQ(end.marks, "lf");
}

}  // namespace
}  // namespace vaulton::guard
