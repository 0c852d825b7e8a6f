// decrypt --tmpfs: files decrypted in memory and written only into a private
// RAM-backed mount, which is erased when the user is done or the process is
// told to end.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "base/guard.hpp"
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

// What the main thread shares with the guard's clean-up of the mount. Nothing
// is printed while `mu` is held: a closed output pipe takes the fatal path,
// whose clean-up takes `mu`.
struct Session {
  std::mutex mu;
  std::optional<tmpfs::SecureMount> mount;  // under mu; set once mounted
  bool unmounted = false;                   // under mu; the unmount step has run
};

void UnmountStep(tmpfs::SecureMount& mount) {
  if (auto s = mount.Unmount(); !s) format::Warning(fmt::format("Failed to unmount tmpfs: {}", s.error().message));
}

// Runs the unmount step unless it has run; gives whether it ran now. The
// session lock is held while a file is written into the mount, so the mount
// is complete before it is erased.
bool UnmountOnce(Session& session) {
  std::lock_guard lock(session.mu);
  if (!session.mount || session.unmounted) return false;
  session.unmounted = true;
  UnmountStep(*session.mount);
  return true;
}

// Returns once the user is done: Enter (or the end of input) at a console,
// SIGINT or SIGTERM otherwise (and at a console too). Only this wait claims
// the two signals; any other terminating signal, and these two at any other
// moment, end the process through the guard's clean-ups, which erase the
// mount first.
void WaitForUser() {
  const bool console = ::isatty(STDIN_FILENO) == 1;
  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC) != 0) wake[0] = wake[1] = -1;
  {
    // Claimed before the prompt: a signal sent as soon as it shows must end the wait.
    guard::Claim claim([w = wake[1]](int) {
      if (w >= 0) (void)!::write(w, "x", 1);
    });
    if (console) {
      format::Info("Press Enter when done to unmount and erase...");
    } else {
      format::Info("Send SIGINT (Ctrl+C) when done to unmount and erase...");
    }
    struct pollfd fds[2] = {{wake[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const nfds_t n = console ? 2 : 1;
    for (;;) {
      int rc = ::poll(fds, n, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) break;
      if (n == 2 && fds[1].revents != 0) {
        char c = 0;
        ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || c == '\n') break;
      }
    }
  }  // the claim ends, and with it any use of the pipe
  for (int fd : wake)
    if (fd >= 0) ::close(fd);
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
  // From here on every way out runs the unmount step: the returns below, and
  // whatever ends the process early (a signal, a closed output pipe, a fatal
  // error) through the guard. Registered before the mount exists and the
  // mount made under the lock, so no moment is left uncovered.
  guard::Cleanup erase([&session] {
    if (UnmountOnce(session)) format::Error("Interrupted: tmpfs unmounted and decrypted data erased");
  });
  Status mounted = [&]() -> Status {
    std::lock_guard lock(session.mu);
    VTN_ASSIGN_OR_RETURN(tmpfs::SecureMount m, tmpfs::Mount(size));
    session.mount = std::move(m);
    return Ok();
  }();
  if (!mounted) {
    if (mounted.error().Is(Code::kNotSupported))
      return Errorf("--tmpfs is not supported on Windows. Use Linux or macOS");
    format::Info("Note: On Linux, tmpfs mount may require root privileges.");
    format::Info("Try running with sudo, or use --output to decrypt to a specific location.");
    return Fail(Wrap("failed to create secure tmpfs mount", mounted.error()));
  }
  auto finish = [&session, &erase](Status result) -> Status {
    erase.Dismiss();
    (void)UnmountOnce(session);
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

  WaitForUser();
  format::Success("Unmounting tmpfs - all decrypted data erased from RAM");
  if (failed > 0) return finish(Errorf("{} of {} files failed to decrypt to tmpfs", failed, paths.size()));
  return finish(Ok());
}

}  // namespace vaulton::cli
