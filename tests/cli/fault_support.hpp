// Helpers of the fault tests (processes killed, signalled, or racing with
// files that change under them): waiting for a moment, whole-tree
// snapshots, a seed that a failure message can show, and a tally of what
// the checks covered.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "file_cmds.hpp"

namespace vaulton::testing {

// Polls `cond` every millisecond until it holds or `limit` has passed.
inline bool PollUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Every entry under `dir`, by path relative to it, with its content (folders
// as "/", links as "-> target"). Empty when `dir` does not exist.
inline std::map<std::string, std::string> TreeOf(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "/";
    } else {
      out[rel] = ReadFile(it->path().string());
    }
  }
  return out;
}

// The first seed of a sweep: VAULTON_SWEEP_SEED when set (to replay a
// failure), otherwise a fresh one; the failure messages show it.
inline uint32_t SweepSeed() {
  if (const char* s = std::getenv("VAULTON_SWEEP_SEED")) return static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
  return std::random_device{}();
}

// Figures of one sweep, printed as one line at its end.
struct Tally {
  int trials = 0;
  int originals = 0;  // originals (or outputs standing for them) compared byte for byte
  void Report(const std::string& what, uint32_t seed) const {
    ::testing::Test::RecordProperty(what + " trials", trials);
    ::testing::Test::RecordProperty(what + " originals checked", originals);
    fmt::print(stderr, "[ sweep ] {}: {} trials, {} originals checked (first seed {})\n", what, trials, originals,
               seed);
  }
};

// A run of the binary in `dir` that is sent `sig` once `ready` holds (polled
// every millisecond for at most `limit`; the signal goes anyway then).
inline RunResult RunAndSignal(const std::string& dir, const std::vector<std::string>& args, int sig,
                              const std::function<bool()>& ready, RunOptions opts = {},
                              std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  opts.on_start = [&](pid_t pid) {
    PollUntil(ready, limit);
    kill(pid, sig);
  };
  return RunIn(dir, args, opts);
}

// A `ready` that holds `delay` after its first call.
inline std::function<bool()> After(std::chrono::microseconds delay) {
  auto start = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  return [delay, start] {
    if (!*start) *start = std::chrono::steady_clock::now();
    return std::chrono::steady_clock::now() - **start >= delay;
  };
}

// Whether a thread of `pid` is blocked writing to its standard output (a
// pipe that nobody reads: it cannot go on until someone does).
inline bool WritingStandardOutput(pid_t pid) {
  std::error_code ec;
  const std::string prefix = std::to_string(SYS_write) + " 0x1 ";
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "syscall");
    std::string line;
    if (std::getline(in, line) && line.starts_with(prefix)) return true;
  }
  return false;
}

// Waits until `pid`, a child of this process, has ended, without reaping it
// (its parent still gets its status); false when it is still running after
// `limit`.
inline bool WaitForEnd(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  pollfd p = {fd, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
  }
  ::close(fd);
  return ready > 0;
}

// How a test makes its signal land while the run is under way, never after
// it has finished:
//  - AtPoint: the run is held at a test point (VAULTON_TEST_STOP), the
//    signal sent, and the run never let go on: it must end while held (a
//    batch cancelled by the signal ends with its summary, its worker still
//    held);
//  - StoppedWhen: once `under_way` holds, every thread of the run is stopped
//    (SIGSTOP), `under_way` is asked again while nothing moves, the signal
//    is queued, and the run is continued to take it;
//  - BlockedOnStandardOutput: the run is blocked writing to its standard
//    output, which is not read until the run has ended.
struct Landing {
  std::string point;
  std::function<bool(pid_t)> under_way;
  bool output_blocked = false;
};

inline Landing AtPoint(std::string point) { return Landing{std::move(point), nullptr, false}; }
inline Landing StoppedWhen(std::function<bool()> under_way) {
  return Landing{"", [under_way = std::move(under_way)](pid_t) { return under_way(); }, false};
}
inline Landing BlockedOnStandardOutput() { return Landing{"", WritingStandardOutput, true}; }

// Runs `run` (RunIn or RunProgram with `opts`) and sends `sig` to it as
// `landing` says; a signal that did not land mid-run fails the calling test.
inline RunResult RunSignalledMidRun(const std::function<RunResult(RunOptions)>& run, int sig, const Landing& landing,
                                    RunOptions opts = {}) {
  using namespace std::chrono_literals;
  std::optional<StopPoint> stop;
  if (!landing.point.empty()) {
    stop.emplace(landing.point);
    stop->Set(opts);
  }
  bool landed = false;
  opts.on_start = [&](pid_t pid) {
    if (stop) {
      if (!stop->Reached()) {
        ::kill(pid, sig);
        return;
      }
      landed = true;
      ::kill(pid, sig);
      if (!WaitForEnd(pid, 60s)) {
        ADD_FAILURE() << "the run held at " << landing.point << " did not end on signal " << sig;
        stop->Release();
      }
      return;
    }
    if (!PollUntil([&] { return landing.under_way(pid); }, 60s)) {
      ADD_FAILURE() << "the run never got under way";
      ::kill(pid, sig);
      return;
    }
    if (landing.output_blocked) {
      landed = true;
      ::kill(pid, sig);
      if (!WaitForEnd(pid, 60s)) ADD_FAILURE() << "the run blocked on its output did not end on signal " << sig;
      return;
    }
    ::kill(pid, SIGSTOP);
    siginfo_t info = {};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    landed = info.si_pid == pid && info.si_code == CLD_STOPPED && landing.under_way(pid);
    ::kill(pid, sig);
    ::kill(pid, SIGCONT);
  };
  RunResult r = run(opts);
  if (!landed) ADD_FAILURE() << "signal " << sig << " did not land while the run was under way";
  return r;
}

}  // namespace vaulton::testing
