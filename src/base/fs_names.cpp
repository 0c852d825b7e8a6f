// The calls that look a name up, each in one place; see "Calls that name a
// file" in fs.hpp.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.hpp"

namespace vaulton::fs {

namespace {

// Runs `call` again while it is interrupted; its result, errno kept.
template <typename F>
auto Retry(F call) {
  for (;;) {
    auto rc = call();
    // Errno means something only after a negative result, so rc is tested first; any failure but
    // EINTR goes back with errno untouched.
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

// The system call runs in the caller's argument list, so errno is still its own when read here;
// nothing that could change it may come between.
Status Checked(int rc, std::string_view op, const std::string& shown) {
  if (rc != 0) return Fail(SysError(op, shown, errno));
  return Ok();
}

}  // namespace

Result<struct stat> StatAt(int dir, const std::string& name, const std::string& shown) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(SysError("lstat", shown, errno));
  return st;
}

Result<struct stat> StatFollowing(int dir, const std::string& name, const std::string& shown) {
  struct stat st;
  // A dangling link fails here with ENOENT, though StatAt on the same name succeeds.
  if (::fstatat(dir, name.c_str(), &st, 0) != 0) return Fail(SysError("stat", shown, errno));
  return st;
}

bool ExistsAt(int dir, const std::string& name) {
  struct stat st;
  // False covers every failed lookup, such as a folder without search permission, not just a
  // missing entry.
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<Fd> OpenIn(int dir, const std::string& name, const std::string& shown, int flags, mode_t mode) {
  Fd fd(Retry([&] { return ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode); }));
  if (!fd.ok()) return Fail(SysError("open", shown, errno));
  return fd;
}

Result<Fd> OpenSystemPath(const std::string& path, int flags, mode_t mode) {
  Fd fd(Retry([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }));
  if (!fd.ok()) return Fail(SysError("open", path, errno));
  return fd;
}

Result<Fd> OpenUnnamedIn(int dir, const std::string& shown, mode_t mode) {
  // Together with O_TMPFILE, O_EXCL forbids giving the file a name later through linkat, so its
  // contents go when the last descriptor closes.
  Fd fd(Retry([&] { return ::openat(dir, ".", O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, mode); }));
  if (!fd.ok()) return Fail(SysError("create", shown, errno));
  return fd;
}

Result<Fd> CreateTemp(std::string& pattern) {
  // mkostemp writes the chosen name into the string's own buffer, so after success `pattern` holds
  // the real name, which the caller needs to remove the file.
  Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd.ok()) return Fail(SysError("createtemp", pattern, errno));
  return fd;
}

Status RemoveAt(int dir, const std::string& name, const std::string& shown, bool folder) {
  // The kind must match: a folder without AT_REMOVEDIR, or a non-folder with it, is an error, and
  // so is a folder that still has entries.
  return Checked(::unlinkat(dir, name.c_str(), folder ? AT_REMOVEDIR : 0), "remove", shown);
}

Status MakeDirAt(int dir, const std::string& name, mode_t mode, const std::string& shown) {
  // The process's umask is taken off `mode`.
  return Checked(::mkdirat(dir, name.c_str(), mode), "mkdir", shown);
}

Status RenameAt(int from_dir, const std::string& from, int to_dir, const std::string& to, unsigned flags,
                const std::string& shown) {
  // A plain rename is renameat(2): a kernel or file system without
  // renameat2 still has it, and it is the fallback when RENAME_NOREPLACE is
  // refused.
  const int rc = flags == 0 ? ::renameat(from_dir, from.c_str(), to_dir, to.c_str())
                            : ::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), flags);
  // A refused flag is not retried here as a plain rename, which would replace an existing target;
  // the caller decides from errnum.
  return Checked(rc, "rename", shown);
}

Status LinkAt(int from_dir, const std::string& from, int to_dir, const std::string& to, int flags,
              const std::string& shown) {
  return Checked(::linkat(from_dir, from.c_str(), to_dir, to.c_str(), flags), "link", shown);
}

Status SymlinkAt(const std::string& target, int dir, const std::string& name, const std::string& shown) {
  return Checked(::symlinkat(target.c_str(), dir, name.c_str()), "symlink", shown);
}

Result<std::string> ReadLinkAt(int dir, const std::string& name, const std::string& shown) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0) return Fail(SysError("readlink", shown, errno));
    // readlinkat neither ends the text with a NUL nor reports a cut, so a full buffer counts as
    // cut. A 255-byte target fits at once; one of 256 bytes fills the buffer and is read again
    // with 512.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

Status ChmodAt(int dir, const std::string& name, mode_t mode, const std::string& shown) {
  return Checked(::fchmodat(dir, name.c_str(), mode, AT_SYMLINK_NOFOLLOW), "chmod", shown);
}

Status ChownAt(int dir, const std::string& name, uid_t uid, gid_t gid, const std::string& shown) {
  return Checked(::fchownat(dir, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW), "chown", shown);
}

Status SetTimesAt(int dir, const std::string& name, const struct timespec times[2], const std::string& shown) {
  // times[0] is the access time and times[1] the modification time; UTIME_OMIT in tv_nsec leaves
  // that one unchanged.
  return Checked(::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW), "utimensat", shown);
}

}  // namespace vaulton::fs
