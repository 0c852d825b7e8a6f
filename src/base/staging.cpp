#include "base/staging.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/io.hpp"
#include "base/name.hpp"
#include "base/random.hpp"

namespace vaulton::fs {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// What someone else put where the folder was made, or in it.
Error NotOurs(const std::string& shown) {
  return Error{fmt::format("temporary folder for {} was moved, replaced or changed by someone else", Name(shown))};
}

}  // namespace

Result<Staging> Staging::Make(const Dir& parent, std::string shown) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint8_t r[6];
    VTN_TRY(random::Fill(r));
    std::string name = fmt::format(".vaulton-tmp-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", r[0], r[1], r[2], r[3], r[4], r[5]);
    if (::mkdirat(parent.fd(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return Fail(SysError("mkdir", shown, errno));
    }
    Fd fd(::openat(parent.fd(), name.c_str(), kDirFlags));
    if (!fd.ok()) {
      if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) return Fail(NotOurs(shown));
      return Fail(SysError("open", shown, errno));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", shown, errno));
    // Ours, as made: a folder of the running user with nothing in it. A
    // creation mask may have taken bits from 0700; nobody else's rights are
    // ever added.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 2) return Fail(NotOurs(shown));
    Dir opened = Dir::Adopt(Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)), shown);
    VTN_ASSIGN_OR_RETURN(auto names, opened.Names(false));
    if (!names.empty()) return Fail(NotOurs(shown));
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return Fail(SysError("chmod", shown, errno));
    return Staging(parent.fd(), std::move(fd), std::move(name), std::move(shown), st);
  }
  return Errorf("no free temporary folder name for {}", Name(shown));
}

bool Staging::At(const std::string& name) const {
  struct stat now;
  return ::fstatat(parent_, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(now.st_mode) &&
         SameFile(now, id_);
}

Status Staging::Place(const std::string& final) {
  if (!At(name_)) return Fail(NotOurs(shown_));
  if (::renameat2(parent_, name_.c_str(), parent_, final.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return Fail(SysError("rename", shown_, errno));
    // No no-replace rename on this file system: test, then rename. The gap
    // between the two is the only window in which something appearing at
    // the final name is replaced.
    struct stat st;
    if (::fstatat(parent_, final.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Fail(SysError("rename", shown_, EEXIST));
    if (::renameat(parent_, name_.c_str(), parent_, final.c_str()) != 0) return Fail(SysError("rename", shown_, errno));
  }
  // Moved from its temporary name by someone else just before the rename,
  // the rename gave their entry the final name: never report that as done.
  if (!At(final)) return Fail(NotOurs(shown_));
  name_ = final;
  return io::SyncFolderFd(parent_, shown_);
}

Status Staging::Empty() const {
  Dir dir = Dir::Adopt(Fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0)), shown_);
  if (dir.fd() < 0) return Fail(SysError("open", shown_, errno));
  Remover remover;
  return Walk(dir, remover, {.on_error = OnError::kContinue, .restore_owner_rights = true});
}

Status Staging::Remove() {
  Status last = Ok();
  for (int pass = 0; pass < 64; ++pass) {
    // Rights taken from the top by archived modes come back first.
    (void)::fchmod(fd_.get(), 0700);
    last = Empty();
    if (!At(name_)) return last;
    if (::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return io::SyncFolderFd(parent_, shown_);
    if (errno != ENOTEMPTY && errno != EEXIST) return Fail(SysError("remove", shown_, errno));
  }
  return last ? Fail(SysError("remove", shown_, ENOTEMPTY)) : last;
}

}  // namespace vaulton::fs
