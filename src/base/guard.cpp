#include "base/guard.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vaulton::guard {

namespace internal {

struct CleanupEntry {
  enum class State { kWaiting, kRunning, kDone };
  std::function<void()> fn;
  pid_t owner = 0;  // a forked child never runs its parent's clean-ups
  State state = State::kWaiting;
  std::thread::id runner;
};

struct ClaimEntry {
  std::function<void(int)> on_signal;
  bool had_signal = false;
  bool running = false;  // on the watcher thread
};

}  // namespace internal

namespace {

using internal::ClaimEntry;
using internal::CleanupEntry;

// Every signal whose default action ends the process and that nothing in this
// program raises by a fault of its own; with the real-time signals, added at
// run time (their range is the C library's to say).
constexpr int kTerminating[] = {SIGINT,  SIGTERM,  SIGHUP,  SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
                                SIGPROF, SIGVTALRM, SIGXCPU, SIGIO,  SIGPWR,  SIGSTKFLT};
constexpr int kLastResort[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};

// The terminating signals the guard takes: all of them but those ignored
// when the program started (SIGHUP under nohup, SIGQUIT in a background job
// of a non-interactive shell), which stay ignored. SIGINT and SIGTERM are
// always taken: a batch's cancellation and the RAM mode's wait are asked
// for with them, also from a script that started the run in the background.
// Filled once by Install; empty before.
sigset_t g_terminating;

sigset_t TerminatingSet() { return g_terminating; }

sigset_t TakenAtStart() {
  sigset_t set;
  sigemptyset(&set);
  auto add = [&](int sig) {
    struct sigaction now;
    const bool kept = sig == SIGINT || sig == SIGTERM;
    if (!kept && sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) return;
    sigaddset(&set, sig);
  };
  for (int sig : kTerminating) add(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) add(sig);
  return set;
}

// How the process was asked to end: by a signal, or with an exit status.
struct Fate {
  bool by_signal = false;
  int value = 0;
};

// Everything the fatal paths share. Never destroyed: the watcher may still
// take a signal while static destructors run after main returns.
struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<CleanupEntry>> cleanups;  // in registration order
  std::vector<std::shared_ptr<ClaimEntry>> claims;      // in creation order
  std::thread::id watcher;
  int holds = 0;  // HoldOff scopes alive, in all threads
  bool ending = false;
  std::thread::id ender;
  Fate fate;
};

thread_local int t_holds = 0;  // HoldOff scopes alive in this thread

Registry& R() {
  static Registry* r = new Registry();
  return *r;
}

// What the program started with, for PrepareChild.
sigset_t g_start_mask;
struct sigaction g_start_last_resort[std::size(kLastResort)];
struct sigaction g_start_xfsz;
bool g_installed = false;

void RunOne(const std::shared_ptr<CleanupEntry>& e) {
  try {
    e->fn();
  } catch (...) {
    // A clean-up that fails leaves the others to run.
  }
}

// Runs the clean-ups still waiting, newest first, and gives the fate the
// process ends with: the first one asked for, when a clean-up takes a fatal
// path again. A second thread that gets here waits for good: the first ends
// the process.
Fate RunCleanups(Fate wanted) {
  Registry& r = R();
  const std::thread::id self = std::this_thread::get_id();
  const pid_t pid = getpid();
  std::unique_lock lock(r.mu);
  if (r.ending && r.ender != self) {
    r.cv.wait(lock, [] { return false; });
  }
  if (!r.ending) {
    r.ending = true;
    r.ender = self;
    r.fate = wanted;
    // Whatever is being created and registered right now is let finish.
    r.cv.wait(lock, [&r] { return r.holds == t_holds; });
  }
  for (;;) {
    auto it = std::find_if(r.cleanups.rbegin(), r.cleanups.rend(), [pid](const auto& e) {
      return e->state == CleanupEntry::State::kWaiting && e->owner == pid;
    });
    if (it == r.cleanups.rend()) break;
    std::shared_ptr<CleanupEntry> e = *it;
    e->state = CleanupEntry::State::kRunning;
    e->runner = self;
    lock.unlock();
    RunOne(e);
    lock.lock();
    e->state = CleanupEntry::State::kDone;
    r.cv.notify_all();
  }
  return r.fate;
}

[[noreturn]] void EndBySignal(int sig) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  // Only this signal: a SIGPIPE left pending on this thread by a failed
  // write must not overtake it.
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  std::_Exit(128 + sig);  // not reached for a terminating signal
}

[[noreturn]] void End(Fate f) {
  if (f.by_signal) EndBySignal(f.value);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(f.value);
}

// The signal the watcher has taken and is acting on, 0 when none.
std::atomic<int> g_taken{0};

void Watch(sigset_t set) {
  {
    std::lock_guard lock(R().mu);
    R().watcher = std::this_thread::get_id();
  }
  for (;;) {
    siginfo_t info;
    const int sig = sigwaitinfo(&set, &info);
    if (sig < 0) continue;  // EINTR
    g_taken.store(sig);  // no longer pending, not yet ending: Exit must see it
    if (sig == SIGINT || sig == SIGTERM) {
      Registry& r = R();
      std::unique_lock lock(r.mu);
      if (!r.ending && !r.claims.empty() && !r.claims.back()->had_signal) {
        std::shared_ptr<ClaimEntry> c = r.claims.back();
        c->had_signal = true;
        g_taken.store(0);  // the claim's, not the end of the process
        c->running = true;
        lock.unlock();
        try {
          c->on_signal(sig);
        } catch (...) {
          // The claim's owner still runs; the next signal ends the process.
        }
        lock.lock();
        c->running = false;
        r.cv.notify_all();
        continue;
      }
    }
    DieBy(sig);
  }
}

// ---- named temporary files for the last-resort handlers ----

constexpr int kNameSlots = 64;

// kFree -> kFilling -> kPublished -> kFree, by the owner; kPublished ->
// kUnlinking by a last-resort handler, which never gives the slot back (the
// process is ending).
enum NameState : int { kFree, kFilling, kPublished, kUnlinking };

struct NameSlot {
  std::atomic<int> state{kFree};
  pid_t owner = 0;
  char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free);

NameSlot g_names[kNameSlots];

int Publish(const std::string& path) {
  if (path.empty() || path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kNameSlots; ++i) {
    int expected = kFree;
    if (!g_names[i].state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) continue;
    std::memcpy(g_names[i].path, path.c_str(), path.size() + 1);
    g_names[i].owner = getpid();
    g_names[i].state.store(kPublished, std::memory_order_release);
    return i;
  }
  return -1;
}

void Unpublish(int i) {
  int expected = kPublished;
  g_names[i].state.compare_exchange_strong(expected, kFree, std::memory_order_acq_rel);
}

// Async-signal-safe: atomics, getpid and unlink only.
void UnlinkPublished() {
  const pid_t pid = getpid();
  for (NameSlot& s : g_names) {
    int expected = kPublished;
    if (!s.state.compare_exchange_strong(expected, kUnlinking, std::memory_order_acquire)) continue;
    if (s.owner == pid) unlink(s.path);
  }
}

extern "C" void OnFatalFault(int sig) {
  const int saved = errno;
  UnlinkPublished();
  // The disposition was reset on entry (SA_RESETHAND); the signal is held
  // until this handler returns and then takes its default action. A fault
  // that raised it happens again on return and does the same.
  raise(sig);
  errno = saved;
}

void OnTerminate() {
  (void)RunCleanups(Fate{true, SIGABRT});
  std::abort();
}

// An alternate stack, so that a stack overflow of the main thread still
// reaches the handler.
alignas(16) char g_alt_stack[64 * 1024];

}  // namespace

void Install() {
  if (g_installed) return;
  g_installed = true;

  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  stack_t ss = {};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof g_alt_stack;
  sigaltstack(&ss, nullptr);
  for (size_t i = 0; i < std::size(kLastResort); ++i) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's own report of a fault is worth more in such a build.
    if (kLastResort[i] != SIGABRT) continue;
#endif
    struct sigaction sa = {};
    sa.sa_handler = OnFatalFault;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
    sigaction(kLastResort[i], &sa, &g_start_last_resort[i]);
  }
  std::set_terminate(OnTerminate);

  // A write that crosses the file-size limit comes back short, and the next
  // fails with EFBIG, through the ordinary error path and its clean-up.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, &g_start_xfsz);

  g_terminating = TakenAtStart();
  const sigset_t set = TerminatingSet();
  pthread_sigmask(SIG_BLOCK, &set, &g_start_mask);
  (void)R();
  // Without the watcher the signals would stay blocked for good: then they
  // take their default action as before, with no clean-up.
  try {
    std::thread(Watch, set).detach();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &g_start_mask, nullptr);
  }
}

void PrepareChild() {
  if (!g_installed) return;
  for (size_t i = 0; i < std::size(kLastResort); ++i) sigaction(kLastResort[i], &g_start_last_resort[i], nullptr);
  sigaction(SIGXFSZ, &g_start_xfsz, nullptr);
  pthread_sigmask(SIG_SETMASK, &g_start_mask, nullptr);
}

void DieBy(int sig) { End(RunCleanups(Fate{true, sig})); }

// A terminating signal that has arrived but was not taken yet (the watcher had
// no time to run) decides how the process ends: Ctrl+C at the prompt followed
// by Enter ends by SIGINT, not by the empty line read after it. SIGINT and
// SIGTERM count only when no claim would take them; SIGPIPE not at all (a
// failed write leaves it pending, and that write's error path decides).
int PendingTerminating() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return 0;
  const sigset_t set = TerminatingSet();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGPIPE || !sigismember(&set, sig) || !sigismember(&pending, sig)) continue;
    if (sig == SIGINT || sig == SIGTERM) {
      std::lock_guard lock(R().mu);
      if (!R().claims.empty()) continue;
    }
    return sig;
  }
  return 0;
}

void Exit(int status) {
  if (const int sig = PendingTerminating()) DieBy(sig);
  if (const int sig = g_taken.load()) DieBy(sig);
  End(RunCleanups(Fate{false, status}));
}

// ---- Cleanup ----

Cleanup::Cleanup(std::function<void()> fn) : slot_(std::make_shared<CleanupEntry>()) {
  slot_->fn = std::move(fn);
  slot_->owner = getpid();
  Registry& r = R();
  std::unique_lock lock(r.mu);
  if (r.ending && r.ender != std::this_thread::get_id()) {
    // Too late to be run by the thread that ends the process.
    slot_->state = CleanupEntry::State::kRunning;
    slot_->runner = std::this_thread::get_id();
    lock.unlock();
    RunOne(slot_);
    lock.lock();
    slot_->state = CleanupEntry::State::kDone;
    r.cv.notify_all();
    return;
  }
  r.cleanups.push_back(slot_);
}

Cleanup::Cleanup(Cleanup&& other) noexcept : slot_(std::move(other.slot_)) {}

Cleanup& Cleanup::operator=(Cleanup&& other) noexcept {
  if (this != &other) {
    Dismiss();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

Cleanup::~Cleanup() { Dismiss(); }

void Cleanup::Dismiss() {
  if (!slot_) return;
  Registry& r = R();
  std::unique_lock lock(r.mu);
  std::erase(r.cleanups, slot_);
  if (slot_->state == CleanupEntry::State::kRunning && slot_->runner != std::this_thread::get_id()) {
    r.cv.wait(lock, [this] { return slot_->state == CleanupEntry::State::kDone; });
  }
  slot_->state = CleanupEntry::State::kDone;
  lock.unlock();
  slot_.reset();
}

// ---- Claim ----

Claim::Claim(std::function<void(int)> on_signal) : slot_(std::make_shared<ClaimEntry>()) {
  slot_->on_signal = std::move(on_signal);
  Registry& r = R();
  std::lock_guard lock(r.mu);
  r.claims.push_back(slot_);
}

Claim::~Claim() {
  Registry& r = R();
  std::unique_lock lock(r.mu);
  std::erase(r.claims, slot_);
  if (std::this_thread::get_id() != r.watcher) r.cv.wait(lock, [this] { return !slot_->running; });
}

// ---- HoldOff ----

HoldOff::HoldOff() {
  Registry& r = R();
  std::lock_guard lock(r.mu);
  ++r.holds;
  ++t_holds;
}

HoldOff::~HoldOff() {
  Registry& r = R();
  std::lock_guard lock(r.mu);
  --r.holds;
  --t_holds;
  r.cv.notify_all();
}

bool Ending() {
  Registry& r = R();
  std::lock_guard lock(r.mu);
  return r.ending;
}

// ---- TempName ----

TempName::TempName(const std::string& path)
    : slot_(Publish(path)), cleanup_([path] { unlink(path.c_str()); }) {}

TempName::TempName(TempName&& other) noexcept
    : slot_(std::exchange(other.slot_, -1)), cleanup_(std::move(other.cleanup_)) {}

TempName& TempName::operator=(TempName&& other) noexcept {
  if (this != &other) {
    Dismiss();
    slot_ = std::exchange(other.slot_, -1);
    cleanup_ = std::move(other.cleanup_);
  }
  return *this;
}

TempName::~TempName() { Dismiss(); }

void TempName::Dismiss() {
  cleanup_.Dismiss();
  if (slot_ >= 0) Unpublish(std::exchange(slot_, -1));
}


// ---- job control while a prompt is up ----

namespace {

// The write end of the pipe that the job-control handler reports to; -1
// when no prompt is up.
volatile sig_atomic_t g_job_pipe = -1;

extern "C" void OnJobControl(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  if (g_job_pipe >= 0) (void)!::write(g_job_pipe, &b, 1);
  errno = saved;
}

constexpr int kJobSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

}  // namespace

JobControl::~JobControl() {
  for (size_t i = 0; i < std::size(kJobSignals); ++i) {
    if (caught_[i]) sigaction(kJobSignals[i], &old_[i], nullptr);
  }
  g_job_pipe = -1;
}

Status JobControl::Catch() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(SysError("pipe", errno));
  read_ = fs::Fd(fds[0]);
  write_ = fs::Fd(fds[1]);
  g_job_pipe = write_.get();
  for (size_t i = 0; i < std::size(kJobSignals); ++i) {
    struct sigaction now;
    if (sigaction(kJobSignals[i], nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
    CatchOne(i);
  }
  return Ok();
}

int JobControl::Take() {
  unsigned char b = 0;
  int sig = 0;
  while (::read(read_.get(), &b, 1) == 1) sig = b;
  return sig;
}

void JobControl::Stop(int sig) {
  size_t i = 0;
  while (i < std::size(kJobSignals) && kJobSignals[i] != sig) ++i;
  if (i == std::size(kJobSignals)) return;
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);  // this thread does not block it: the whole process stops here
  CatchOne(i);
  (void)Take();  // one that came while stopping has been acted on
}

void JobControl::CatchOne(size_t i) {
  struct sigaction sa = {};
  sa.sa_handler = OnJobControl;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: the read and the mode change return EINTR
  struct sigaction old;
  if (sigaction(kJobSignals[i], &sa, &old) != 0) return;
  if (!caught_[i]) old_[i] = old;
  caught_[i] = true;
}

}  // namespace vaulton::guard
