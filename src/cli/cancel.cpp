#include "cli/cancel.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/activity.hpp"
#include "cli/command.hpp"
#include "format/format.hpp"

namespace vaulton::cli {
namespace {

// The self-pipe of the signal handler. It is made once per process and never
// closed: a handler still running on another thread while the dispositions
// are restored must never write to a closed or reused descriptor.
int g_sig_read = -1;
int g_sig_write = -1;
struct sigaction g_old_int;
struct sigaction g_old_term;

extern "C" void OnSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!write(g_sig_write, &b, 1);
  errno = saved;
}

Status EnsureSelfPipe() {
  if (g_sig_read >= 0) return Ok();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(SysError("pipe", errno));
  g_sig_read = fds[0];
  g_sig_write = fds[1];
  return Ok();
}

void DrainSelfPipe() {
  unsigned char buf[64];
  while (read(g_sig_read, buf, sizeof buf) > 0) {
  }
}

void RestoreDispositions() {
  sigaction(SIGINT, &g_old_int, nullptr);
  sigaction(SIGTERM, &g_old_term, nullptr);
}

void Watch(std::stop_source source, int wake_fd) {
  std::stop_token token = source.get_token();
  {
    std::stop_callback wake(token, [wake_fd] {
      const uint64_t one = 1;
      (void)!write(wake_fd, &one, sizeof one);
    });
    pollfd fds[2] = {{g_sig_read, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    while (!token.stop_requested()) {
      int n = poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents & POLLIN) {
        unsigned char b;
        if (read(g_sig_read, &b, 1) == 1 && !token.stop_requested()) {
          format::Error(kCancellationNotice);
          source.request_stop();
        }
      }
    }
  }
  RestoreDispositions();
}

// Go's Duration.String: the fraction of `v` below `prec` decimal places,
// trailing zeros dropped, and the integer part.
std::string WithFraction(uint64_t v, int prec) {
  uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  uint64_t whole = v / div, frac = v % div;
  std::string s = fmt::format("{}", whole);
  if (frac != 0) {
    std::string digits = fmt::format("{:0{}}", frac, prec);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    s += "." + digits;
  }
  return s;
}

// Calls `f` with the name of each entry of the open folder `dir`, "." and
// ".." included. System calls and a stack buffer only (signal handler).
template <typename F>
void ForEachEntry(int dir, F&& f) {
  alignas(8) char entries[2048];
  for (;;) {
    const long got = syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (got <= 0) return;
    for (long pos = 0; pos < got;) {
      const auto* ent = reinterpret_cast<const struct dirent64*>(entries + pos);
      pos += ent->d_reclen;
      f(ent->d_name);
    }
  }
}

// The temporary output files this process still has open for writing,
// under a ".vaulton-tmp-" name, are exactly its unfinished outputs (a
// finished one is closed before it gets its final name); they are removed.
// An input file that happens to carry such a name is open read-only and
// left alone. Only system calls and fixed buffers: this also runs inside a
// signal handler.
void RemoveUnfinishedTempFiles() {
  static constexpr char kTempPrefix[] = ".vaulton-tmp-";
  const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ForEachEntry(dir, [&](const char* name) {
    int fd = 0;
    const char* c = name;
    if (*c == '\0') return;
    for (; *c >= '0' && *c <= '9' && c - name < 9; ++c) fd = fd * 10 + (*c - '0');
    if (*c != '\0' || fd == dir) return;
    char link[32] = "/proc/self/fd/";
    size_t len = sizeof("/proc/self/fd/") - 1;
    for (c = name; *c != '\0';) link[len++] = *c++;
    link[len] = '\0';
    char target[4096];
    const ssize_t tn = readlink(link, target, sizeof target - 1);
    if (tn <= 0 || target[0] != '/') return;
    target[tn] = '\0';
    const char* base = target;
    for (const char* t = target; *t; ++t)
      if (*t == '/') base = t + 1;
    if (strncmp(base, kTempPrefix, sizeof kTempPrefix - 1) != 0) return;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return;
    (void)unlink(target);  // a name already gone (" (deleted)") fails harmlessly
  });
  close(dir);
}

// The staging folder of an extraction, removed with everything in it when a
// signal ends the process; empty when there is none.
char g_staging[4096];

// Removes `name` below `parent` and, for a folder, all it holds, without
// following links; gives whether it is gone. System calls and stack buffers
// only (signal handler).
bool RemoveTreeAt(int parent, const char* name, int depth) {
  if (unlinkat(parent, name, 0) == 0 || errno == ENOENT) return true;
  if (depth > 128) return false;
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // Entries are removed while listed, so the listing starts over as long as
  // a pass removes something.
  for (bool removed = true; removed && lseek(fd, 0, SEEK_SET) == 0;) {
    removed = false;
    ForEachEntry(fd, [&](const char* n) {
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) return;
      removed = RemoveTreeAt(fd, n, depth + 1) || removed;
    });
  }
  close(fd);
  return unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

extern "C" void RemoveTempFilesAndDie(int sig) {
  RemoveUnfinishedTempFiles();
  if (g_staging[0] != '\0') RemoveTreeAt(AT_FDCWD, g_staging, 0);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void removeTempFilesOnSignal() {
  struct sigaction sa{};
  sa.sa_handler = RemoveTempFilesAndDie;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void removeFolderOnSignal(const std::string& dir) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  const size_t n = std::min(dir.size(), sizeof g_staging - 1);
  std::memcpy(g_staging, dir.data(), n);
  g_staging[dir.size() < sizeof g_staging ? n : 0] = '\0';  // a path too long is not cut short
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!dir.empty()) removeTempFilesOnSignal();
}

Result<std::unique_ptr<CancelContext>> setupSignalHandler() {
  VTN_TRY(EnsureSelfPipe());
  DrainSelfPipe();
  std::unique_ptr<CancelContext> ctx(new CancelContext());
  ctx->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ctx->wake_fd_ < 0) return Fail(SysError("eventfd", errno));

  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_RESTART;
  if (sigaction(SIGINT, &sa, &g_old_int) != 0) return Fail(SysError("sigaction", errno));
  if (sigaction(SIGTERM, &sa, &g_old_term) != 0) {
    const int e = errno;
    sigaction(SIGINT, &g_old_int, nullptr);
    return Fail(SysError("sigaction", e));
  }
  try {
    ctx->watcher_ = std::thread(Watch, ctx->source_, ctx->wake_fd_);
  } catch (const std::system_error& e) {
    RestoreDispositions();
    return Errorf("failed to start signal watcher: {}", e.what());
  }
  return ctx;
}

void CancelContext::Cancel() {
  source_.request_stop();
  if (watcher_.joinable()) watcher_.join();
  if (wake_fd_ >= 0) {
    close(wake_fd_);
    wake_fd_ = -1;
  }
}

CancelContext::~CancelContext() { Cancel(); }

FileContext WithTimeout(std::stop_token cancel, std::chrono::nanoseconds limit) {
  return FileContext{std::move(cancel), limit};
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const bool neg = d.count() < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());
  std::string s;
  if (u < 1000000000ull) {
    if (u == 0) return "0s";
    if (u < 1000ull) s = fmt::format("{}ns", u);
    else if (u < 1000000ull) s = WithFraction(u, 3) + "µs";
    else s = WithFraction(u, 6) + "ms";
  } else {
    const uint64_t frac = u % 1000000000ull;
    uint64_t secs = u / 1000000000ull;
    std::string sec = WithFraction(secs % 60 * 1000000000ull + frac, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins == 0) {
      s = sec;
    } else if (mins < 60) {
      s = fmt::format("{}m{}", mins, sec);
    } else {
      s = fmt::format("{}h{}m{}", mins / 60, mins % 60, sec);
    }
  }
  return neg ? "-" + s : s;
}

crypto::FileResult runWithTimeout(const FileContext& ctx, std::function<crypto::FileResult()> op) {
  // The one-slot queue: shared with the worker, so it outlives an abandoned wait.
  struct Slot {
    std::mutex m;
    std::condition_variable_any cv;
    std::optional<crypto::FileResult> result;
    activity::Meter meter;  // ticked by the engine on the worker
  };
  auto slot = std::make_shared<Slot>();
  try {
    std::thread([slot, op = std::move(op)]() mutable {
      crypto::FileResult r = [&] {
        activity::ScopedMeter measured(&slot->meter);
        return op();
      }();
      op = nullptr;  // release what the operation captured before reporting
      {
        std::lock_guard lock(slot->m);
        slot->result = std::move(r);
      }
      slot->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return {"", Errorf("failed to start worker: {}", e.what())};
  }

  std::unique_lock lock(slot->m);
  // Each wait runs to the limit after the last progress known; progress made
  // meanwhile moves the end on.
  for (;;) {
    const auto stalled_at = slot->meter.Last() + ctx.limit;
    if (slot->cv.wait_until(lock, ctx.cancel, stalled_at, [&] { return slot->result.has_value(); })) {
      return std::move(*slot->result);
    }
    if (ctx.cancel.stop_requested()) break;
    if (activity::Clock::now() >= slot->meter.Last() + ctx.limit) break;
  }
  // An operation already naming its output is let finish and reported as it
  // ends; any other will name nothing, and its unnamed output goes with it.
  if (!slot->meter.Abandon()) {
    slot->cv.wait(lock, [&] { return slot->result.has_value(); });
    return std::move(*slot->result);
  }
  if (ctx.cancel.stop_requested()) {
    return {"", Fail(Error{"operation cancelled (nothing was written)", Code::kCancelled})};
  }
  return {"", Fail(Error{fmt::format("operation timed out after {} (nothing was written)", FormatDuration(ctx.limit)),
                         Code::kTimeout})};
}

crypto::FileResult encryptFileWithOptionsTimeout(const FileContext& ctx, const std::string& input,
                                                 SharedKey keyMaterial, kdf::Algorithm algorithm,
                                                 crypto::FileOptions options, const std::string& outputName) {
  return runWithTimeout(ctx, [input, key = std::move(keyMaterial), algorithm, options, outputName] {
    return crypto::EncryptFileWithOptions(input, *key, algorithm, options, outputName);
  });
}

crypto::FileResult decryptFileWithTimeout(const FileContext& ctx, const std::string& input, SharedKey keyMaterial,
                                          crypto::FileOptions options) {
  return runWithTimeout(ctx, [input, key = std::move(keyMaterial), options] {
    return crypto::DecryptFile(input, *key, options);
  });
}

void FinishBatch(const BatchResults& results, size_t total) {
  results.lines.Print();
  if (total > 1 || results.cancelled > 0) {
    const size_t succeeded = total - results.failed - results.cancelled;
    if (results.cancelled > 0) {
      format::Info(fmt::format("Processed {} files: {} succeeded, {} failed, {} cancelled", total, succeeded,
                               results.failed, results.cancelled));
    } else {
      format::Info(fmt::format("Processed {} files: {} succeeded, {} failed", total, succeeded, results.failed));
    }
  }
  if (results.failed > 0 || results.cancelled > 0) {
    RemoveUnfinishedTempFiles();
    ExitFailure();
  }
}

}  // namespace vaulton::cli
