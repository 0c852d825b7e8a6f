// decrypt --tmpfs: files decrypted, streamed, straight into a private
// RAM-backed mount, which is erased when the user is done or the process is
// told to end, and by the guardian process when vaulton is gone.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fs.hpp"
#include "base/guard.hpp"
#include "base/io.hpp"
#include "base/name.hpp"
#include "base/path.hpp"
#include "base/test_point.hpp"
#include "cli/app/keymaterial.hpp"
#include "cli/commands/folder.hpp"
#include "job/run.hpp"
#include "format/format.hpp"
#include "tmpfs/guardian.hpp"
#include "tmpfs/tmpfs.hpp"

namespace vaulton::cli {
namespace {

// What the main thread shares with the guard's clean-up of the mount. Nothing
// is printed while `mu` is held: a closed output pipe takes the fatal path,
// whose clean-up takes `mu`.
struct Session {
  std::mutex mu;
  std::optional<tmpfs::SecureMount> mount;  // under mu; set once mounted
  bool unmounted = false;                   // under mu; the unmount step has run
};

// Runs the unmount step unless it has run; gives its outcome when it ran
// now. The session lock is held while a file is written into the mount, so
// the mount is complete before it is erased.
std::optional<Status> UnmountOnce(Session& session) {
  std::lock_guard lock(session.mu);
  if (!session.mount || session.unmounted) return std::nullopt;
  session.unmounted = true;
  return session.mount->Unmount();
}

// The unmount step for an early end: what happened, as one line, after the
// step has run. `why` begins it.
void UnmountForEnd(Session& session, std::string_view why) {
  auto done = UnmountOnce(session);
  if (!done) return;
  if (*done) {
    format::Error(fmt::format("{}: tmpfs unmounted and decrypted data erased", why));
  } else {
    format::Error(fmt::format("{}: Failed to unmount tmpfs: {}", why, done->error().message));
  }
}

// Watches the guardian from a thread of its own while the mount lives: should
// it end first, whatever ended it, nothing would erase the mount were vaulton
// killed next, so the mount is erased now and the run ends with status 1.
// (Without a pipe or a thread to spare there is no watch; the guardian still
// does its part.)
class GuardianWatch {
 public:
  GuardianWatch(Session& session, const tmpfs::Guardian& guardian) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    stop_read_ = fs::Fd(ends[0]);
    stop_write_ = fs::Fd(ends[1]);
    try {
      thread_ = std::thread([&session, end = guardian.EndFd(), stop = stop_read_.get()] {
        pollfd fds[2] = {{end, POLLIN, 0}, {stop, POLLIN, 0}};
        for (;;) {
          const int rc = ::poll(fds, 2, -1);
          if (rc < 0 && errno == EINTR) continue;
          if (rc < 0 || fds[1].revents != 0) return;
          if (fds[0].revents != 0) break;
        }
        UnmountForEnd(session, "The guardian process ended");
        guard::Exit(1);
      });
    } catch (const std::system_error&) {
    }
  }
  GuardianWatch(const GuardianWatch&) = delete;
  GuardianWatch& operator=(const GuardianWatch&) = delete;
  ~GuardianWatch() { Stop(); }

  // Ends the watch (before the guardian is let go).
  void Stop() {
    if (thread_.joinable()) {
      (void)!::write(stop_write_.get(), "x", 1);
      thread_.join();
    }
    stop_read_ = fs::Fd();
    stop_write_ = fs::Fd();
  }

 private:
  fs::Fd stop_read_;
  fs::Fd stop_write_;
  std::thread thread_;
};

// Returns once the user is done: Enter (or the end of input) at a console,
// SIGINT or SIGTERM otherwise (and at a console too). Only this wait claims
// the two signals; any other terminating signal, and these two at any other
// moment, end the process through the guard's clean-ups, which erase the
// mount first.
void WaitForUser() {
  const bool console = ::isatty(STDIN_FILENO) == 1;
  fs::Fd wake_read;
  fs::Fd wake_write;
  if (int ends[2]; ::pipe2(ends, O_CLOEXEC) == 0) {
    wake_read = fs::Fd(ends[0]);
    wake_write = fs::Fd(ends[1]);
  }
  {
    // Claimed before the prompt: a signal sent as soon as it shows must end the wait.
    guard::Claim claim([w = wake_write.get()](int) {
      if (w >= 0) (void)!::write(w, "x", 1);
    });
    if (console) {
      format::Info("Press Enter when done to unmount and erase...");
    } else {
      format::Info("Send SIGINT (Ctrl+C) when done to unmount and erase...");
    }
    struct pollfd fds[2] = {{wake_read.get(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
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
  }  // the claim ends, and with it any use of the pipe, before the pipe closes
}

void TrimSuffix(std::string& s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
}

// Decrypts the container `input` straight into the mount, piece by piece,
// under a temporary name; the file gets its name (the stored one, else the
// container's own without ".vtn") only once the tag has matched, and is
// erased otherwise. Returns the full path, or the error banner's text: a
// failure to open ("Failed to decrypt"), else one to write or to name the
// file ("Failed to write to tmpfs"), which is reported only for an intact
// container.
Result<std::string> DecryptIntoMount(Session& session, const job::Named& file,
                                     std::span<const uint8_t> keyMaterial) {
  const std::string& input = file.path();
  std::optional<tmpfs::PendingFile> out;
  std::optional<Error> writeError;
  {
    std::lock_guard lock(session.mu);
    auto created = session.mount->CreatePending();
    if (created) out.emplace(std::move(*created));
    else writeError = created.error();
  }
  // Each piece is written under the session lock, so a signal's unmount step
  // never runs in the middle of one.
  job::ByteSink sink = [&](std::span<const uint8_t> piece) -> Status {
    if (writeError) return Ok();  // the rest is still opened, to tell a damaged container from a full mount
    std::lock_guard lock(session.mu);
    if (session.unmounted) return Errorf("tmpfs unmounted");  // the run is ending: not one more piece
    if (auto s = out->Write(piece); !s) writeError = s.error();
    return Ok();
  };
  job::Output opened = job::Output::Unverified(sink);
  auto stored = [&]() -> Result<std::string> {
    VTN_ASSIGN_OR_RETURN(job::Input in, job::Input::File(file, job::Holds::kContainer));
    return job::Open(in, keyMaterial, opened);
  }();
  std::lock_guard lock(session.mu);
  Result<std::string> placed;
  if (session.unmounted) {
    placed = Errorf("tmpfs unmounted");
  } else if (!stored) {
    placed = Fail(Wrap(fmt::format("Failed to decrypt {}", Name(input)), stored.error()));
  } else if (writeError) {
    placed = Fail(Wrap("Failed to write to tmpfs", *writeError));
  } else {
    std::string name = *stored;
    if (name.empty()) {
      name = path::Base(input);
      TrimSuffix(name, ".vtn");
    }
    placed = out->Place(name);
    if (!placed) placed = Fail(Wrap("Failed to write to tmpfs", placed.error()));
  }
  out.reset();  // erased unless placed, under the lock
  return placed;
}

}  // namespace

Result<int> calculateTmpfsSizeMB(const std::vector<job::Named>& files) {
  uint64_t total = 0;
  for (const job::Named& file : files) {
    // As the collection found it; looked at here only when it was not.
    auto st = file.status() != nullptr ? Result<struct stat>(*file.status()) : fs::Lstat(file.path());
    if (!st) {
      format::Warning(fmt::format("Could not stat {}: {} (using minimum tmpfs size)", Name(file.path()), st.error().message));
      return tmpfs::kMinSizeMB;
    }
    // Sparse files can claim any size: the sum saturates rather than wraps.
    const auto size = static_cast<uint64_t>(st->st_size);
    total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
  }
  const uint64_t size = tmpfs::MountSizeMB(total);
  if (size > tmpfs::kMaxSizeMB)
    return Errorf("total file size (~{} MB) exceeds maximum tmpfs size ({} MB). Use regular decryption instead", size,
                  tmpfs::kMaxSizeMB);
  return static_cast<int>(size);
}

namespace {

// Mounts the session's RAM folder, under its lock.
Status MountInto(Session& session, int size, const tmpfs::Announce& announce) {
  Status mounted = [&]() -> Status {
    std::lock_guard lock(session.mu);
    VTN_ASSIGN_OR_RETURN(tmpfs::SecureMount m, tmpfs::Mount(size, announce));
    session.mount = std::move(m);
    return Ok();
  }();
  if (mounted) return Ok();
  if (mounted.error().Is(Code::kNotSupported)) return Errorf("--tmpfs is not supported on Windows. Use Linux or macOS");
  format::Info("Note: On Linux, tmpfs mount may require root privileges.");
  format::Info("Try running with sudo, or use --output to decrypt to a specific location.");
  return Fail(Wrap("failed to create secure tmpfs mount", mounted.error()));
}

// Where the decrypted files are, on standard output.
void ShowWritten(const std::vector<std::string>& written) {
  std::string listing = "\n";
  (void)io::WriteAll(STDOUT_FILENO, listing, "stdout");
  format::Info("Decrypted files are available at:");
  listing.clear();
  for (const std::string& w : written) listing += fmt::format("  {}\n", Name(w));
  listing += "\n";
  (void)io::WriteAll(STDOUT_FILENO, listing, "stdout");
  format::Info("These files exist only in RAM and will be securely erased.");
}

}  // namespace

Status decryptToTmpfs(const std::vector<job::Named>& paths, std::span<const uint8_t> keyMaterial) {
  VTN_ASSIGN_OR_RETURN(int size, calculateTmpfsSizeMB(paths));
  // Started before the mount exists and told of it before anything is
  // mounted or written, so that no end of this process leaves it behind.
  auto guardian = tmpfs::Guardian::Start();
  if (!guardian) return Fail(Wrap("failed to create secure tmpfs mount", guardian.error()));
  testpoint::Stop("guarded", std::to_string(guardian->Pid()));
  const tmpfs::Announce announce = guardian->Announcer();

  Session session;
  // From here on every way out runs the unmount step: the returns below, and
  // whatever ends the process early (a signal, a closed output pipe, a fatal
  // error, the guardian's end) through the guard. Registered before the mount
  // exists and the mount made under the lock, so no moment is left uncovered.
  guard::Cleanup erase([&session] { UnmountForEnd(session, "Interrupted"); });
  VTN_TRY(MountInto(session, size, announce));
  GuardianWatch watch(session, *guardian);
  // The unmount step, and the line that says it happened only once it has.
  // Should it fail, the guardian is not let go: it tries again as it ends.
  auto finish = [&](Status result, bool announceErase) -> Status {
    watch.Stop();
    // The clean-up stays until the unmount is done: a signal meanwhile waits
    // for it rather than ending the process half-way through the erase.
    Status unmounted = UnmountOnce(session).value_or(Ok());
    erase.Dismiss();
    if (!unmounted) {
      if (!result) format::Error(result.error().message);
      return Fail(Wrap("Failed to unmount tmpfs", unmounted.error()));
    }
    guardian->Done();
    if (announceErase) format::Success("Unmounting tmpfs - all decrypted data erased from RAM");
    return result;
  };

  std::vector<std::string> written;
  size_t failed = 0;
  for (const job::Named& p : paths) {
    auto full = DecryptIntoMount(session, p, keyMaterial);
    if (!full) {
      NoteOpenFailure(full.error());
      format::Error(full.error().message);
      ++failed;
      continue;
    }
    written.push_back(*full);
    format::Success(fmt::format("Decrypted {} to tmpfs", Name(p.path())));
  }
  if (written.empty()) return finish(Errorf("no files were successfully decrypted"), false);
  ShowWritten(written);

  WaitForUser();
  if (failed > 0) return finish(Errorf("{} of {} files failed to decrypt to tmpfs", failed, paths.size()), true);
  return finish(Ok(), true);
}

}  // namespace vaulton::cli
