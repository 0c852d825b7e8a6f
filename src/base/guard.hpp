// The process-wide guard: one fatal-path policy for the whole run.
//
// Install() runs first thing in main, before any thread exists. From then on
// the terminating signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM,
// SIGUSR1, SIGUSR2, SIGPROF, SIGVTALRM, SIGXCPU, SIGIO, SIGPWR, SIGSTKFLT and
// the real-time signals) are blocked in every thread and taken by one watcher
// thread with sigwaitinfo, in ordinary code. SIGXFSZ is ignored: a write past
// the file-size limit fails (EFBIG) and takes the ordinary error path. The
// job-control signals (SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT) are left alone but while a
// prompt is up (JobControl, below). Owners of things a sudden end must not leave behind (an
// unfinished temporary file, a staging folder, the terminal mode, the RAM
// mount) register a clean-up for as long as the thing exists; whatever ends
// the process early (a signal, a write to a closed pipe, a fatal banner, an
// allocation failure, std::terminate) runs the registered clean-ups, last
// registered first, and then ends the process the way it was going to end
// (by the same signal, or with the exit status). Core dumps are off for the
// whole run.
//
// Only one thread ends the process: a second thread that takes a fatal path
// meanwhile waits for the first to finish. A fatal path taken again by a
// clean-up itself (say, its message hits a closed standard error) runs the
// clean-ups still pending and then ends the process as first intended.
//
// A signal that was ignored when the program started (SIGHUP under nohup,
// SIGQUIT in a background job of a non-interactive shell) stays ignored,
// but for SIGINT and SIGTERM, which are always taken: a batch is cancelled
// and the RAM mode's wait ended with them, also from a script.
//
// Children: the blocked signals survive fork and exec. A forked child calls
// PrepareChild() before it execs (or before it relies on signals at all), and
// ends with _exit rather than Exit (the guard's lock may have been held by
// another thread at the fork); the clean-ups and the named temporary files
// registered by the parent are never run or removed by a child.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace vaulton::guard {

namespace internal {
struct CleanupEntry;
struct ClaimEntry;
}  // namespace internal

// Core dumps off (RLIMIT_CORE 0, not dumpable), the terminating signals
// blocked and their watcher started, the last-resort handlers for SIGABRT,
// SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP and SIGSYS, and the terminate
// handler. Call once.
void Install();

// A registered clean-up, run at most once, and only on an early end: the
// destructor (or Dismiss) takes it back. Runs on the watcher thread, or on the
// thread that takes the fatal path, while other threads may still run; it
// must not wait for anything those threads hold while they take a fatal path
// or destroy a Cleanup. A clean-up registered once the process has begun to
// end runs at once, on the registering thread.
class Cleanup {
 public:
  Cleanup() = default;
  explicit Cleanup(std::function<void()> fn);
  Cleanup(Cleanup&& other) noexcept;
  Cleanup& operator=(Cleanup&& other) noexcept;
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  // Unregisters; if the clean-up is running at that moment on another
  // thread, waits for it.
  ~Cleanup();
  void Dismiss();

 private:
  std::shared_ptr<internal::CleanupEntry> slot_;
};

// A scope that gives SIGINT and SIGTERM a meaning of its own: the first of
// them calls `on_signal(sig)` on the watcher thread instead of ending the
// process (a batch cancels, RAM mode ends its wait). The next SIGINT or
// SIGTERM while the claim lives runs the clean-ups and ends the process by
// that signal, as SIGHUP and SIGQUIT always do. Claims nest; the newest one
// gets the signal. The destructor waits for an `on_signal` that is running.
class Claim {
 public:
  explicit Claim(std::function<void(int sig)> on_signal);
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim();

 private:
  std::shared_ptr<internal::ClaimEntry> slot_;
};

// Holds off the clean-ups while a thing and its clean-up come into being
// together (a temporary file is created, then registered): a fatal path that
// begins meanwhile waits for the scope to end, so the thing is never left
// behind unregistered. Keep the scope to the creation itself.
class HoldOff {
 public:
  HoldOff();
  HoldOff(const HoldOff&) = delete;
  HoldOff& operator=(const HoldOff&) = delete;
  ~HoldOff();
};

// Whether the process has begun to end (a fatal path runs the clean-ups).
// Code that creates something by name checks it inside a HoldOff scope and
// creates nothing then, so what a clean-up removed does not come back while
// other threads still run.
bool Ending();

// A named temporary file that must not outlive the run. It is removed by the
// clean-ups like any Cleanup, and also by the last-resort handlers (SIGABRT,
// SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS), which may do nothing but unlink: the path
// is copied into one of a fixed set of slots that those handlers read. When
// every slot is taken (or the path is longer than PATH_MAX) only the ordinary
// clean-up covers it. A relative path is taken against the working folder,
// which this program never changes. Dismiss once the file has its final name
// (or is gone); removing a name that is already gone is harmless, so the
// owner may dismiss after its rename.
class TempName {
 public:
  TempName() = default;
  explicit TempName(const std::string& path);
  TempName(TempName&& other) noexcept;
  TempName& operator=(TempName&& other) noexcept;
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  ~TempName();
  void Dismiss();

 private:
  int slot_ = -1;
  Cleanup cleanup_;
};

// Runs the clean-ups and ends the process by `sig`'s default action. A write
// to standard output or error that fails with EPIPE calls DieBy(SIGPIPE): the
// signal itself is blocked, so the write returns the error instead.
[[noreturn]] void DieBy(int sig);

// Runs the clean-ups, flushes stdio and ends the process with `status`
// without running static destructors (abandoned workers are never torn down).
[[noreturn]] void Exit(int status);

// In a child made by fork: the signal mask and dispositions the program
// started with (SIGXFSZ's included), so an exec'd program starts with the
// terminating signals unblocked and nothing ignored that was not ignored
// before. Every fork that may exec calls it. Async-signal-safe.
void PrepareChild();


// While a prompt is up, the stop signals (Ctrl+Z, a read or a mode change
// from the background) are caught rather than acted on at once, on whichever
// thread they land, and reported through a pipe: the prompt puts the
// terminal back before it stops, and turns echo off again once continued. A
// stop signal ignored when the prompt began stays ignored. One at a time.
class JobControl {
 public:
  JobControl() = default;
  JobControl(const JobControl&) = delete;
  JobControl& operator=(const JobControl&) = delete;
  // Gives the stop signals back their earlier dispositions.
  ~JobControl();

  [[nodiscard]] Status Catch();
  // Readable when a stop signal was caught.
  int fd() const { return read_.get(); }
  // The stop signal caught since the last call, or 0.
  int Take();
  // Stops the process by `sig`'s default action; returns once continued.
  void Stop(int sig);

 private:
  void CatchOne(size_t i);

  fs::Fd read_, write_;
  struct sigaction old_[3] = {};
  bool caught_[3] = {};
};

}  // namespace vaulton::guard
