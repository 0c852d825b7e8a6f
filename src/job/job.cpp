#include "job/job.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/path.hpp"
#include "base/random.hpp"
#include "base/test_point.hpp"

namespace vaulton::job {

namespace {

Status SyncHolder(const std::string& path) { return io::SyncFolder(path::Dir(path)); }

// syncfs(2) of the file system holding the folder of `path`.
Status SyncFileSystem(const std::string& path) {
  const std::string dir = path::Dir(path);
  fs::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return Fail(SysError("open", dir, errno));
  if (::syncfs(fd.get()) != 0) return Fail(SysError("sync", dir, errno));
  return Ok();
}

}  // namespace

Keyfile Keyfile::At(const std::string& path) {
  Keyfile k;
  k.Also(path);
  return k;
}

Keyfile& Keyfile::Also(const std::string& path) {
  struct stat st;
  if (!path.empty() && ::stat(path.c_str(), &st) == 0) ids_.push_back(FileId::Of(st));
  return *this;
}

std::string KeyfileSkipped(const Name& input) { return fmt::format("{}: skipped (the keyfile of this run)", input); }

Error AlreadyExists(Existing kind, const Name& output) {
  switch (kind) {
    case Existing::kEncrypted:
      return Error{fmt::format("output file already exists: {} (rename or move it before encrypting)", output)};
    case Existing::kDecrypted:
      return Error{fmt::format("output file already exists: {} (rename or move it before decrypting)", output)};
    case Existing::kRandomName:
      return Error{fmt::format("output file already exists: {}", output)};
    case Existing::kOutputFlag:
      return Error{fmt::format("Output file already exists: {} (refusing to overwrite)", output)};
    case Existing::kExtraction:
      return Error{fmt::format("extraction path already exists: {} (rename or move it before extracting)", output)};
    case Existing::kHidden:
      return Error{fmt::format("hidden path already exists: {}", output)};
  }
  return Error{fmt::format("output already exists: {}", output)};
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool Exists(const fs::Dir& folder, const std::string& name) {
  struct stat st;
  return ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Status MoveNoReplace(const std::string& from, const std::string& to) {
  const std::string both = from + " " + to;
  const std::string from_dir = path::Dir(from);
  const std::string to_dir = path::Dir(to);
  auto synced = [&]() -> Status {
    VTN_TRY(io::SyncFolder(to_dir));
    if (from_dir != to_dir) VTN_TRY(io::SyncFolder(from_dir));
    return Ok();
  };
  if (testpoint::Value("MOVE") != "link") {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return synced();
    if (errno != EINVAL && errno != ENOSYS) return Fail(SysError("rename", both, errno));
  }
  // link() refuses an existing target as the no-replace rename does. The new
  // name is on the disk before the old one goes: a folder that reorders its
  // entries could otherwise keep the removal and lose the link.
  if (::link(from.c_str(), to.c_str()) == 0) {
    VTN_TRY(io::SyncFolder(to_dir));
    if (::unlink(from.c_str()) != 0) return Fail(SysError("remove", from, errno));
    return synced();
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return Fail(SysError("link", both, errno));
  // No hard links (or a folder): test, then rename. The gap between the two
  // is the only window in which something appearing at `to` is replaced.
  if (Exists(to)) return Fail(SysError("rename", both, EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(SysError("rename", both, errno));
  return synced();
}

Result<Located> Locate(const std::string& path) {
  const std::string clean = path::Clean(path);
  const std::string holder = path::Dir(clean);
  fs::Fd fd(::open(holder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that may be searched but not read still gives its files.
  if (!fd.ok() && errno == EACCES) fd = fs::Fd(::open(holder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return Fail(SysError("lstat", path, errno));
  return Located{std::make_shared<const fs::Dir>(fs::Dir::Adopt(std::move(fd), holder)), path::Base(clean), path};
}

bool Source::UnchangedAt(int dirfd, const std::string& name) const {
  struct stat now;
  if (::fstatat(dirfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return Compare(now) == Now::kSame;
}

Source::Now Source::Check() const {
  struct stat now;
  const int rc = at_.folder ? ::fstatat(at_.folder->fd(), at_.name.c_str(), &now, AT_SYMLINK_NOFOLLOW)
                            : ::lstat(at_.path.c_str(), &now);
  if (rc != 0) return errno == ENOENT ? Now::kGone : Now::kChanged;
  return Compare(now);
}

Source::Now Source::Compare(const struct stat& now) const {
  const struct stat& was = before_;
  if (now.st_dev != was.st_dev || now.st_ino != was.st_ino) return Now::kChanged;
  // A folder's own times move as entries come and go; its contents are the
  // caller's to compare.
  if (S_ISDIR(was.st_mode)) return S_ISDIR(now.st_mode) ? Now::kSame : Now::kChanged;
  const bool same = now.st_size == was.st_size && now.st_mtim.tv_sec == was.st_mtim.tv_sec &&
                    now.st_mtim.tv_nsec == was.st_mtim.tv_nsec && now.st_ctim.tv_sec == was.st_ctim.tv_sec &&
                    now.st_ctim.tv_nsec == was.st_ctim.tv_nsec;
  return same ? Now::kSame : Now::kChanged;
}

Result<secure::Outcome> RemoveFile(const Source& source, bool secure, std::string_view changed) {
  testpoint::Stop("before-remove", source.path());
  if (const Source::Now now = source.Check(); now != Source::Now::kSame)
    return Fail(Error{std::string(changed), Code::kChanged, now == Source::Now::kGone ? ENOENT : 0});
  secure::Outcome outcome;
  if (secure) {
    VTN_ASSIGN_OR_RETURN(outcome, secure::DeleteFile(source.path()));
  } else if (const fs::Dir* folder = source.folder(); folder != nullptr) {
    if (::unlinkat(folder->fd(), source.name().c_str(), 0) != 0) return Fail(SysError("remove", source.path(), errno));
    VTN_TRY(io::SyncFolderFd(folder->fd(), folder->shown()));
    return outcome;
  } else if (::unlink(source.path().c_str()) != 0) {
    return Fail(SysError("remove", source.path(), errno));
  }
  VTN_TRY(SyncHolder(source.path()));
  return outcome;
}

Result<secure::Outcome> RemoveFolder(const Source& source, bool secure, std::string_view changed,
                                     const std::function<bool(const fs::Entry&)>& archived) {
  testpoint::Stop("before-remove", source.path());
  const std::string& folder = source.path();
  std::string name;
  VTN_ASSIGN_OR_RETURN(fs::Fd holder, fs::OpenHolder(folder, &name));
  // Whatever the name holds now is opened and compared; a plain removal then
  // empties that very folder through its descriptor, so a folder put at the
  // name meanwhile loses nothing. Its name goes last, only while it still
  // names that folder.
  auto same = [&] {
    struct stat now;
    return ::fstatat(holder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(now.st_mode) &&
           FileId::Of(now) == source.id();
  };
  auto opened = fs::Dir::OpenAt(holder.get(), name, folder);
  struct stat st;
  if (!opened || ::fstat(opened->fd(), &st) != 0 || FileId::Of(st) != source.id()) {
    return Fail(Error{std::string(changed)});
  }
  secure::Outcome outcome;
  if (secure) {
    VTN_ASSIGN_OR_RETURN(outcome, secure::DeleteContents(*opened, archived));
  } else {
    fs::Remover remover;
    fs::Only only(remover, archived);
    VTN_TRY(fs::Walk(*opened, only, {.on_error = fs::OnError::kContinue}));
    outcome.left = only.Left();
  }
  if (outcome.left == 0) {
    if (!same()) return Fail(Error{std::string(changed)});
    if (::unlinkat(holder.get(), name.c_str(), AT_REMOVEDIR) != 0) return Fail(SysError("remove", folder, errno));
  }
  // Every folder of the tree lost entries: one flush of the file system
  // puts all of those removals on the disk, and the tree's own name with them.
  VTN_TRY(SyncFileSystem(folder));
  return outcome;
}

}  // namespace vaulton::job
