#include "base/io.hpp"

#include "base/fs.hpp"
#include "base/guard.hpp"
#include "base/path.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace vaulton::io {
namespace {

std::atomic<int> g_stdout_errno{0};  // the first failed write to standard output
bool g_stdout_closed = false;

void NoteStdoutFailure(int fd, int err) {
  int none = 0;
  if (fd == STDOUT_FILENO) g_stdout_errno.compare_exchange_strong(none, err);
}

}  // namespace

void OpenStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one: the ones below are open by now.
    fs::Fd null(::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY));
    if (null.get() == fd) {
      (void)null.release();  // it took the free number itself and stays there
    } else if (null.ok()) {
      ::dup2(null.get(), fd);
    }
    if (fd == STDOUT_FILENO) g_stdout_closed = true;
  }
}

bool StandardOutputWasClosed() { return g_stdout_closed; }

Status CloseStandardOutput() {
  const bool flushed = std::fflush(stdout) == 0 && !std::ferror(stdout);
  const int flush_errno = errno;
  if (!flushed) NoteStdoutFailure(STDOUT_FILENO, flush_errno != 0 ? flush_errno : EIO);
  // Where the data is written only on close (a network file system), close
  // tells; the stream lets go of a descriptor that is no longer there.
  // Standard output is the process's own, held by no Fd.
  if (::close(STDOUT_FILENO) != 0 && errno != EBADF && errno != EINTR) NoteStdoutFailure(STDOUT_FILENO, errno);
  if (const int err = g_stdout_errno.load(); err != 0) return Fail(SysError("write", "standard output", err));
  return Ok();
}

Status WriteAll(int fd, std::span<const uint8_t> data, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nobody reads the console any more (`| head`): the process ends as
      // it would by the signal, once the clean-ups have run.
      if (errno == EPIPE && (fd == STDOUT_FILENO || fd == STDERR_FILENO)) guard::DieBy(SIGPIPE);
      NoteStdoutFailure(fd, errno);
      return Fail(SysError("write", what, errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return Ok();
}

Result<size_t> ReadFull(int fd, std::span<uint8_t> out, std::string_view what) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", what, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Status SyncFd(int fd, std::string_view what) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Fail(SysError("sync", what, errno));
  }
  return Ok();
}

Status SyncFolder(const std::string& folder) {
  fs::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return Fail(SysError("open", folder, errno));
  return SyncFolderFd(fd.get(), folder);
}

Status SyncFolderFd(int fd, std::string_view what) {
  Status st = SyncFd(fd, what);
  if (!st && (st.error().errnum == EINVAL || st.error().errnum == ENOTSUP)) return Ok();
  return st;
}

Status MkdirAll(const std::string& dir, unsigned mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(SysError("mkdir", dir, ENOTDIR));
  }
  std::string parent = path::Dir(dir);
  if (parent != dir) VTN_TRY(MkdirAll(parent, mode));
  // A folder that a clean-up has just removed (a staging folder) is not made
  // again while the process ends.
  guard::HoldOff hold;
  if (guard::Ending()) return Fail(SysError("mkdir", dir, ECANCELED));
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(SysError("mkdir", dir, e));
  }
  return Ok();
}

}  // namespace vaulton::io
