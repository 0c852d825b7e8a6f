// The process-wide guard: one fatal-path policy for the whole run.
//
// Install() runs first thing in main, before any thread exists. From then on
// the terminating signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE) are
// blocked in every thread and taken by one watcher thread with sigwaitinfo,
// in ordinary code. Owners of things a sudden end must not leave behind (an
// unfinished temporary file, a staging folder, the terminal mode, the RAM
// mount) register a clean-up for as long as the thing exists; whatever ends
// the process early (a signal, a write to a closed pipe, a fatal banner, an
// allocation failure, std::terminate) runs the registered clean-ups, last
// registered first, and then ends the process the way it was going to end
// (by the same signal, or with the exit status). Core dumps are off for the
// whole run.
#pragma once

#include <functional>
#include <memory>

namespace vaulton::guard {

// Core dumps off (RLIMIT_CORE 0, not dumpable), the terminating signals
// blocked and their watcher started, the last-resort handlers for SIGABRT,
// SIGSEGV, SIGBUS, SIGILL and SIGFPE, and the terminate handler. Call once.
void Install();

// A registered clean-up, run at most once, and only on an early end: the
// destructor (or Dismiss) takes it back. Runs on the watcher thread, or on the
// thread that takes the fatal path, while other threads may still run.
class Cleanup {
 public:
  Cleanup() = default;
  explicit Cleanup(std::function<void()> fn);
  Cleanup(Cleanup&& other) noexcept;
  Cleanup& operator=(Cleanup&& other) noexcept;
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  // Unregisters; if the clean-up is running at that moment, waits for it.
  ~Cleanup();
  void Dismiss();

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

// A scope that gives SIGINT and SIGTERM a meaning of its own: the first of
// them calls `on_signal(sig)` on the watcher thread instead of ending the
// process (a batch cancels, RAM mode ends its wait). The next SIGINT or
// SIGTERM while the claim lives runs the clean-ups and ends the process by
// that signal, as SIGHUP and SIGQUIT always do. Claims nest; the newest one
// gets the signal.
class Claim {
 public:
  explicit Claim(std::function<void(int sig)> on_signal);
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim();

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

// Runs the clean-ups and ends the process by `sig`'s default action. A write
// to standard output or error that fails with EPIPE calls DieBy(SIGPIPE): the
// signal itself is blocked, so the write returns the error instead.
[[noreturn]] void DieBy(int sig);

// Runs the clean-ups, flushes stdio and ends the process with `status`
// without running static destructors (abandoned workers are never torn down).
[[noreturn]] void Exit(int status);

}  // namespace vaulton::guard
