// decrypt --tmpfs: files decrypted in memory and written only into a private
// RAM-backed mount, which is erased when the user is done or the process is
// told to end.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "base/io.hpp"
#include "base/path.hpp"
#include "cli/folder.hpp"
#include "crypto/crypto.hpp"
#include "format/format.hpp"
#include "tmpfs/tmpfs.hpp"

namespace vaulton::cli {
namespace {

constexpr int kMinTmpfsMB = 10;
constexpr int kMaxTmpfsMB = 512;

// What the main thread shares with the signal watcher.
struct Session {
  std::mutex mu;
  std::optional<tmpfs::SecureMount> mount;  // under mu; set once mounted
  bool waiting = false;                     // under mu; the user is being waited for
  bool ending = false;                      // under mu; the main thread runs the unmount step
  int wake[2] = {-1, -1};                   // watcher -> main: the wait is over
};

void UnmountStep(tmpfs::SecureMount& mount) {
  if (auto s = mount.Unmount(); !s) format::Warning(fmt::format("Failed to unmount tmpfs: {}", s.error().message));
}

// While the mode runs, SIGINT, SIGTERM and SIGHUP are blocked in every thread
// and taken by one watcher. During the wait for the user, SIGINT and SIGTERM
// end the wait; at any other moment (or SIGHUP at any moment) the watcher
// runs the unmount step itself and ends the process. It takes the session
// lock first, so a file being written is finished (and the mount complete)
// before it is erased; decryption in progress is simply abandoned.
class SignalScope {
 public:
  explicit SignalScope(Session& s) : session_(s) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    if (::pipe2(session_.wake, O_CLOEXEC) != 0) session_.wake[0] = session_.wake[1] = -1;
    watcher_ = std::jthread([this](std::stop_token stop) { Watch(stop); });
  }
  ~SignalScope() {
    watcher_.request_stop();
    watcher_.join();
    for (int& fd : session_.wake)
      if (fd >= 0) ::close(std::exchange(fd, -1));
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

 private:
  void Watch(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      struct timespec tick = {0, 100 * 1000 * 1000};
      int sig = sigtimedwait(&set_, nullptr, &tick);
      if (sig < 0) continue;
      std::unique_lock lock(session_.mu);
      if (session_.ending) return;
      if (session_.waiting && sig != SIGHUP && session_.wake[1] >= 0) {
        (void)!::write(session_.wake[1], "x", 1);
        return;
      }
      if (session_.mount) UnmountStep(*session_.mount);
      format::Error("Interrupted: tmpfs unmounted and decrypted data erased");
      std::_Exit(1);  // with the lock held: the main thread never reaches the mount again
    }
  }

  Session& session_;
  sigset_t set_;
  sigset_t old_;
  std::jthread watcher_;
};

// Returns once the user is done: Enter (or the end of input) at a console,
// SIGINT or SIGTERM otherwise (and at a console too).
void WaitForUser(Session& session) {
  const bool console = ::isatty(STDIN_FILENO) == 1;
  {
    // Before the prompt: a signal sent as soon as it shows must end the wait.
    std::lock_guard lock(session.mu);
    session.waiting = true;
  }
  if (console) {
    format::Info("Press Enter when done to unmount and erase...");
  } else {
    format::Info("Send SIGINT (Ctrl+C) when done to unmount and erase...");
  }
  struct pollfd fds[2] = {{session.wake[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  const nfds_t n = console ? 2 : 1;
  for (;;) {
    int rc = ::poll(fds, n, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (n == 2 && fds[1].revents != 0) {
      char c = 0;
      ssize_t got = ::read(STDIN_FILENO, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || c == '\n') return;
    }
  }
}

void TrimSuffix(std::string& s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
}

}  // namespace

Result<int> calculateTmpfsSizeMB(const std::vector<std::string>& paths) {
  uint64_t total = 0;
  for (const std::string& p : paths) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      format::Warning(
          fmt::format("Could not stat {}: {} (using minimum tmpfs size)", p, SysError("lstat", p, errno).message));
      return kMinTmpfsMB;
    }
    total += static_cast<uint64_t>(st.st_size);
  }
  uint64_t size = total * 120 / 100 / 1024 / 1024 + 1;
  if (size < kMinTmpfsMB) size = kMinTmpfsMB;
  if (size > kMaxTmpfsMB)
    return Errorf("total file size (~{} MB) exceeds maximum tmpfs size ({} MB). Use regular decryption instead", size,
                  kMaxTmpfsMB);
  return static_cast<int>(size);
}

Status decryptToTmpfs(const std::vector<std::string>& paths, std::span<const uint8_t> keyMaterial) {
  VTN_ASSIGN_OR_RETURN(int size, calculateTmpfsSizeMB(paths));

  Session session;
  SignalScope signals(session);
  {
    std::lock_guard lock(session.mu);
    auto mounted = tmpfs::Mount(size);
    if (!mounted) {
      if (mounted.error().Is(Code::kNotSupported))
        return Errorf("--tmpfs is not supported on Windows. Use Linux or macOS");
      format::Info("Note: On Linux, tmpfs mount may require root privileges.");
      format::Info("Try running with sudo, or use --output to decrypt to a specific location.");
      return Fail(Wrap("failed to create secure tmpfs mount", mounted.error()));
    }
    session.mount = std::move(*mounted);
  }
  // From here on every way out runs the unmount step.
  auto finish = [&session](Status result) -> Status {
    std::lock_guard lock(session.mu);
    session.ending = true;
    UnmountStep(*session.mount);
    return result;
  };

  std::vector<std::string> written;
  size_t failed = 0;
  for (const std::string& p : paths) {
    auto opened = crypto::decryptData(p, keyMaterial);
    if (!opened) {
      format::Error(fmt::format("Failed to decrypt {}: {}", p, opened.error().message));
      ++failed;
      continue;
    }
    std::string name = opened->Filename;
    if (name.empty()) {
      name = path::Base(p);
      TrimSuffix(name, ".vtn");
    }
    Result<std::string> full;
    {
      std::lock_guard lock(session.mu);
      full = session.mount->WriteFile(name, opened->Plaintext);
    }
    memzero::SecretBytes().swap(opened->Plaintext);  // wiped as it is released
    if (!full) {
      format::Error(fmt::format("Failed to write to tmpfs: {}", full.error().message));
      ++failed;
      continue;
    }
    written.push_back(*full);
    format::Success(fmt::format("Decrypted {} to tmpfs", p));
  }
  if (written.empty()) return finish(Errorf("no files were successfully decrypted"));

  std::string listing = "\n";
  (void)io::WriteAll(STDOUT_FILENO, listing, "stdout");
  format::Info("Decrypted files are available at:");
  listing.clear();
  for (const std::string& w : written) listing += "  " + w + "\n";
  listing += "\n";
  (void)io::WriteAll(STDOUT_FILENO, listing, "stdout");
  format::Info("These files exist only in RAM and will be securely erased.");

  WaitForUser(session);
  format::Success("Unmounting tmpfs - all decrypted data erased from RAM");
  if (failed > 0) return finish(Errorf("{} of {} files failed to decrypt to tmpfs", failed, paths.size()));
  return finish(Ok());
}

}  // namespace vaulton::cli
