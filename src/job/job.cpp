#include "job/job.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/path.hpp"
#include "base/random.hpp"
#include "base/test_point.hpp"

namespace vaulton::job {

namespace {

Status SyncHolder(const std::string& path) { return io::SyncFolder(path::Dir(path)); }

// syncfs(2) of the file system holding the open folder `holder` (which may
// be open for lookups only), shown as `shown`.
Status SyncFileSystem(int holder, const std::string& shown) {
  VTN_ASSIGN_OR_RETURN(fs::Fd fd, fs::OpenIn(holder, ".", shown, O_RDONLY | O_DIRECTORY));
  if (::syncfs(fd.get()) != 0) return Fail(SysError("sync", shown, errno));
  return Ok();
}

}  // namespace

Keyfile Keyfile::At(const std::string& path) {
  Keyfile k;
  k.Also(path);
  return k;
}

Keyfile& Keyfile::Also(const std::string& path) {
  if (path.empty()) return *this;
  if (auto st = fs::Stat(path)) ids_.push_back(FileId::Of(*st));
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

bool Exists(const std::string& path) { return fs::ExistsAt(AT_FDCWD, path); }

bool Exists(const fs::Dir& folder, const std::string& name) { return fs::ExistsAt(folder.fd(), name); }

namespace {

// The chain of MoveNoReplace, between `from` in the folder `from_dir` and
// `to` in `to_dir` (AT_FDCWD with paths); `sync` flushes the folder of `to`,
// and with `both` that of `from` as well; `taken` tells whether anything is
// at `to`.
Status MoveChain(int from_dir, const std::string& from, int to_dir, const std::string& to, const std::string& both,
                 const std::function<Status(bool both)>& sync, const std::function<bool()>& taken) {
  if (testpoint::Value("MOVE") != "link") {
    auto moved = fs::RenameAt(from_dir, from, to_dir, to, RENAME_NOREPLACE, both);
    if (moved) return sync(true);
    if (const int e = moved.error().errnum; e != EINVAL && e != ENOSYS) return moved;
  }
  // A link refuses an existing target as the no-replace rename does. The new
  // name is on the disk before the old one goes: a folder that reorders its
  // entries could otherwise keep the removal and lose the link.
  auto linked = fs::LinkAt(from_dir, from, to_dir, to, 0, both);
  if (linked) {
    VTN_TRY(sync(false));
    VTN_TRY(fs::RemoveAt(from_dir, from, from));
    return sync(true);
  }
  if (const int e = linked.error().errnum; e != EPERM && e != EOPNOTSUPP && e != EMLINK) return linked;
  // No hard links (or a folder): test, then rename. The gap between the two
  // is the only window in which something appearing at `to` is replaced.
  if (taken()) return Fail(SysError("rename", both, EEXIST));
  VTN_TRY(fs::RenameAt(from_dir, from, to_dir, to, 0, both));
  return sync(true);
}

}  // namespace

Status MoveNoReplace(const std::string& from, const std::string& to) {
  const std::string from_dir = path::Dir(from);
  const std::string to_dir = path::Dir(to);
  return MoveChain(
      AT_FDCWD, from, AT_FDCWD, to, from + " " + to,
      [&](bool both) -> Status {
        VTN_TRY(io::SyncFolder(to_dir));
        if (both && from_dir != to_dir) VTN_TRY(io::SyncFolder(from_dir));
        return Ok();
      },
      [&] { return Exists(to); });
}

Status MoveNoReplaceIn(int folder, const std::string& folder_shown, const std::string& from, const std::string& to,
                       const std::string& shown) {
  return MoveChain(
      folder, from, folder, to, shown, [&](bool) { return io::SyncFolderFd(folder, folder_shown); },
      [&] {
        struct stat st;
        return ::fstatat(folder, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
      });
}

Result<Located> Locate(const std::string& path) {
  const std::string clean = path::Clean(path);
  const std::string holder = path::Dir(clean);
  auto fd = fs::OpenSystemPath(holder, O_RDONLY | O_DIRECTORY);
  // A folder that may be searched but not read still gives its files.
  if (!fd && fd.error().errnum == EACCES) fd = fs::OpenSystemPath(holder, O_PATH | O_DIRECTORY);
  if (!fd) return Fail(SysError("lstat", path, fd.error().errnum));
  return Located{std::make_shared<const fs::Dir>(fs::Dir::Adopt(std::move(*fd), holder)), path::Base(clean), path};
}

bool Source::UnchangedAt(int dirfd, const std::string& name) const {
  auto now = fs::StatAt(dirfd, name, at_.path);
  return now && Compare(*now) == Now::kSame;
}

Source::Now Source::Check() const {
  auto now = at_.folder ? fs::StatAt(at_.folder->fd(), at_.name, at_.path) : fs::Lstat(at_.path);
  if (!now) return now.error().errnum == ENOENT ? Now::kGone : Now::kChanged;
  return Compare(*now);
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
  if (const fs::Dir* folder = source.folder(); folder != nullptr) {
    // Through the folder it was opened in, and for secure deletion opened
    // once more there and overwritten only while it is still that file.
    if (secure) {
      VTN_ASSIGN_OR_RETURN(outcome, secure::DeleteFileAt(*folder, source.name(), source.path(), source.before()));
    } else {
      VTN_TRY(fs::RemoveAt(folder->fd(), source.name(), source.path()));
    }
    VTN_TRY(io::SyncFolderFd(folder->fd(), folder->shown()));
    return outcome;
  }
  if (secure) {
    VTN_ASSIGN_OR_RETURN(outcome, secure::DeleteFile(source.path()));
  } else {
    VTN_TRY(fs::RemoveAt(AT_FDCWD, source.path(), source.path()));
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
    auto now = fs::StatAt(holder.get(), name, folder);
    return now && S_ISDIR(now->st_mode) && FileId::Of(*now) == source.id();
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
    VTN_TRY(fs::RemoveAt(holder.get(), name, folder, /*folder=*/true));
  }
  // Every folder of the tree lost entries: one flush of the file system
  // puts all of those removals on the disk, and the tree's own name with them.
  VTN_TRY(SyncFileSystem(holder.get(), path::Dir(folder)));
  return outcome;
}

}  // namespace vaulton::job
