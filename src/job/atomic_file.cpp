#include "job/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/activity.hpp"
#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/name.hpp"
#include "base/path.hpp"
#include "base/test_point.hpp"
#include "job/job.hpp"

namespace vaulton::job {

namespace {

constexpr std::string_view kTempPattern = ".vaulton-tmp-XXXXXX";

using io::SyncFd;
using io::SyncFolder;

// A fresh ".vaulton-tmp-" name with twelve random hex digits.
Result<std::string> RandomTempName(const std::string& shown) {
  uint8_t draw[6];
  if (getrandom(draw, sizeof(draw), 0) != static_cast<ssize_t>(sizeof(draw))) {
    return Fail(Wrap("failed to create temp file", SysError("getrandom", shown, errno)));
  }
  std::string name(kTempPattern.substr(0, kTempPattern.size() - 6));
  for (uint8_t b : draw) name += fmt::format("{:02x}", b);
  return name;
}

}  // namespace

Result<AtomicFile> AtomicFile::Create(const std::string& target) {
  VTN_ASSIGN_OR_RETURN(AtomicFile file, CreateIn(path::Dir(target)));
  file.target_ = target;
  return file;
}

Result<AtomicFile> AtomicFile::CreateIn(const std::string& folder) {
  std::string pattern = path::Join(folder, kTempPattern);
  auto failed = [&](int errnum) {
    std::string shown = pattern.substr(0, pattern.size() - 6) + "*";
    return Fail(Wrap("failed to create temp file", SysError("createtemp", shown, errnum)));
  };
  // The folder is looked up once and held: the file, its removal and its
  // name all go through it, whatever its path names by the commit. One
  // that may be written and searched but not read cannot be opened so, and
  // is reached by its path instead.
  auto held = fs::Dir::OpenGiven(folder);
  if (held) return CreateIn(*held);
  if (held.error().errnum != EACCES) return failed(held.error().errnum);
  if (testpoint::Value("HOLDING") != "named") {
    auto fd = fs::OpenSystemPath(folder, O_TMPFILE | O_WRONLY, 0600);
    if (fd) {
      // The file gets its name through /proc/self/fd at the commit; where
      // /proc is missing it never could, so the named form is used instead.
      std::string proc = fmt::format("/proc/self/fd/{}", fd->get());
      if (fs::Stat(proc)) {
        return AtomicFile(std::move(proc), fmt::format("unnamed file in {}", folder), std::move(*fd), true);
      }
    } else if (const int e = fd.error().errnum; e != EOPNOTSUPP && e != EISDIR && e != EINVAL) {
      return failed(e);
    }
  }
  guard::HoldOff hold;  // until the new file is registered for removal
  auto fd = fs::CreateTemp(pattern);
  if (!fd) return failed(fd.error().errnum);
  std::string shown = pattern;
  return AtomicFile(std::move(pattern), std::move(shown), std::move(*fd), false);
}

Result<AtomicFile> AtomicFile::CreateIn(const fs::Dir& folder) {
  const std::string& shown = folder.shown();
  auto failed = [&](std::string_view op, int errnum) {
    return Fail(Wrap("failed to create temp file", SysError(op, path::Join(shown, ".vaulton-tmp-*"), errnum)));
  };
  fs::Fd dir(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0));
  if (!dir.ok()) return failed("dup", errno);
  auto held = [&](AtomicFile file, std::string name) {
    file.dir_ = std::move(dir);
    file.dir_shown_ = shown;
    file.held_name_ = std::move(name);
    return file;
  };
  if (testpoint::Value("HOLDING") != "named") {
    // Without O_EXCL: the file is to be linked under its name.
    auto fd = fs::OpenIn(dir.get(), ".", shown, O_TMPFILE | O_WRONLY, 0600);
    if (fd) {
      // Named through /proc/self/fd at the commit, as above.
      std::string proc = fmt::format("/proc/self/fd/{}", fd->get());
      if (fs::Stat(proc)) {
        return held(AtomicFile(std::move(proc), fmt::format("unnamed file in {}", shown), std::move(*fd), true), "");
      }
    } else if (const int e = fd.error().errnum; e != EOPNOTSUPP && e != EISDIR && e != EINVAL) {
      return failed("createtemp", e);
    }
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    VTN_ASSIGN_OR_RETURN(std::string name, RandomTempName(shown));
    guard::HoldOff hold;  // until the new file is registered for removal
    auto fd = fs::OpenIn(dir.get(), name, path::Join(shown, name), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd) {
      std::string temp = path::Join(shown, name);
      std::string temp_shown = temp;
      return held(AtomicFile(std::move(temp), std::move(temp_shown), std::move(*fd), false), std::move(name));
    }
    if (fd.error().errnum != EEXIST) return failed("createtemp", fd.error().errnum);
  }
  return failed("createtemp", EEXIST);
}

Status AtomicFile::Commit(const std::string& target) {
  target_ = target;
  return Commit();
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_path_(std::move(other.temp_path_)),
      shown_(std::move(other.shown_)),
      fd_(std::move(other.fd_)),
      unnamed_(other.unnamed_),
      committed_(other.committed_),
      written_(other.written_),
      writeback_(other.writeback_),
      temp_name_(std::move(other.temp_name_)),
      dir_(std::move(other.dir_)),
      dir_shown_(std::move(other.dir_shown_)),
      held_name_(std::move(other.held_name_)) {
  other.committed_ = true;  // the moved-from object owns nothing
}

AtomicFile::~AtomicFile() {
  CloseQuietly();  // an unnamed file is gone with its descriptor
  if (!committed_ && !unnamed_) {
    if (dir_.ok()) {
      (void)fs::RemoveAt(dir_.get(), held_name_, temp_path_);
    } else {
      (void)fs::RemoveAt(AT_FDCWD, temp_path_, temp_path_);
    }
  }
}

void AtomicFile::CloseQuietly() { fd_ = fs::Fd(); }

Status AtomicFile::SetMode(unsigned mode) {
  if (fchmod(fd_.get(), static_cast<mode_t>(mode)) != 0) {
    Error e = SysError("chmod", shown_, errno);
    CloseQuietly();
    return Fail(Wrap("failed to set temp file permissions", e));
  }
  return Ok();
}

Status AtomicFile::Write(std::span<const uint8_t> data) {
  if (!fd_.ok()) return Fail(Wrap("failed to write to temp file", SysError("write", shown_, EBADF)));
  if (auto st = io::WriteAll(fd_.get(), data, shown_); !st) {
    CloseQuietly();
    return Fail(Wrap("failed to write to temp file", st.error()));
  }
  written_ += data.size();
  activity::Progress();
  StartWriteback();
  return Ok();
}

// A large file is handed to the disk while it is still being written, one
// window at a time, so the flush at Commit waits only for the last windows
// instead of the whole file, and the disk works while the caller computes.
// Waiting for the window before the one just started also keeps the dirty
// pages of one file bounded. Advice only: errors show at the flush.
void AtomicFile::StartWriteback() {
  constexpr uint64_t kWindow = uint64_t{16} << 20;
  while (written_ - writeback_ >= kWindow) {
    (void)sync_file_range(fd_.get(), static_cast<off_t>(writeback_), kWindow, SYNC_FILE_RANGE_WRITE);
    if (writeback_ >= kWindow) {
      (void)sync_file_range(fd_.get(), static_cast<off_t>(writeback_ - kWindow), kWindow,
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    }
    writeback_ += kWindow;
  }
}

// The content on the disk before the file may take a name.
Status AtomicFile::FlushForName() {
  if (!fd_.ok()) return Fail(Wrap("failed to sync temp file", SysError("sync", shown_, EBADF)));
  if (auto st = SyncFd(fd_.get(), shown_); !st) {
    CloseQuietly();
    return Fail(Wrap("failed to sync temp file", st.error()));
  }
  if (!activity::MayName()) {
    CloseQuietly();
    return Errorf("output given up before it was named: {}", Name(target_));
  }
  return Ok();
}

Status AtomicFile::Commit() {
  VTN_TRY(FlushForName());
  VTN_TRY(dir_.ok() ? NameInFolder() : unnamed_ ? LinkUnnamed() : MoveNamed());
  committed_ = true;
  temp_name_.Dismiss();
  if (auto st = dir_.ok() ? io::SyncFolderFd(dir_.get(), dir_shown_) : unnamed_ ? SyncFolder(path::Dir(target_)) : Ok();
      !st) {
    return Fail(Wrap("failed to sync output folder", st.error()));
  }
  return Ok();
}

// linkat refuses an existing name just as the no-replace rename does. The
// descriptor stays open until the file has its name: closing it first would
// drop the file.
Status AtomicFile::LinkUnnamed() {
  if (auto linked = fs::LinkAt(AT_FDCWD, temp_path_, AT_FDCWD, target_, AT_SYMLINK_FOLLOW, shown_ + " " + target_);
      !linked) {
    CloseQuietly();
    if (linked.error().errnum == EEXIST) return Errorf("output file appeared during write: {}", Name(target_));
    return Fail(Wrap("failed to rename temp file", linked.error()));
  }
  // The content was flushed before the link; a close can report nothing
  // more about it on the local file systems that have unnamed files.
  CloseQuietly();
  return Ok();
}

// The commit in a folder held open: a link of the unnamed file, or the
// named one moved without replacing anything (MoveNoReplace's chain), both
// within that folder.
Status AtomicFile::NameInFolder() {
  const std::string name = path::Base(target_);
  const std::string both = shown_ + " " + target_;
  Status named = Ok();
  if (unnamed_) {
    named = fs::LinkAt(AT_FDCWD, temp_path_, dir_.get(), name, AT_SYMLINK_FOLLOW, both);
    CloseQuietly();  // the file has its name now, or is dropped with its descriptor
  } else {
    if (int err = fd_.Close(); err != 0) return Fail(Wrap("failed to close temp file", SysError("close", shown_, err)));
    named = MoveNoReplaceIn(dir_.get(), dir_shown_, held_name_, name, both);
  }
  if (!named) {
    if (named.error().errnum == EEXIST) return Errorf("output file appeared during write: {}", Name(target_));
    return Fail(Wrap("failed to rename temp file", named.error()));
  }
  return Ok();
}

Status AtomicFile::MoveNamed() {
  if (int err = fd_.Close(); err != 0) return Fail(Wrap("failed to close temp file", SysError("close", shown_, err)));
  // The one no-replace move, which flushes the folder itself.
  if (auto st = MoveNoReplace(temp_path_, target_); !st) {
    if (st.error().errnum == EEXIST) return Errorf("output file appeared during write: {}", Name(target_));
    return Fail(Wrap("failed to rename temp file", st.error()));
  }
  return Ok();
}

// The new file takes the owner and group of the one it replaces before its
// mode, since a change of owner clears the set-ID bits. Where the process
// may not give the file away (EPERM; EINVAL for an ID this user namespace
// does not map), it tries the group alone, which a member of it may set.
Result<AtomicFile::Replaced> AtomicFile::TakeOwnerAndMode(const struct stat& was) {
  auto failed = [&](std::string_view what, std::string_view op, int err) -> Result<Replaced> {
    Error e = SysError(op, shown_, err);
    CloseQuietly();
    return Fail(Wrap(what, e));
  };
  auto refused = [](int err) { return err == EPERM || err == EINVAL; };
  if (fchown(fd_.get(), was.st_uid, was.st_gid) != 0) {
    if (!refused(errno)) return failed("failed to set temp file owner", "chown", errno);
    if (fchown(fd_.get(), static_cast<uid_t>(-1), was.st_gid) != 0 && !refused(errno)) {
      return failed("failed to set temp file owner", "chown", errno);
    }
  }
  struct stat now;
  if (fstat(fd_.get(), &now) != 0) return failed("failed to set temp file owner", "stat", errno);
  Replaced r;
  r.owner_kept = now.st_uid == was.st_uid;
  r.group_kept = now.st_gid == was.st_gid;
  r.uid = now.st_uid;
  r.gid = now.st_gid;
  // A set-ID bit goes with the owner or group it was given for.
  mode_t mode = was.st_mode & 07777;
  if (!r.owner_kept) mode &= ~static_cast<mode_t>(S_ISUID);
  if (!r.group_kept) mode &= ~static_cast<mode_t>(S_ISGID);
  if (fchmod(fd_.get(), mode) != 0) return failed("failed to set temp file permissions", "chmod", errno);
  // The kernel drops a set-group-ID bit it would not let this user set.
  if (fstat(fd_.get(), &now) != 0) return failed("failed to set temp file permissions", "stat", errno);
  r.mode = now.st_mode & 07777;
  r.mode_kept = r.mode == (was.st_mode & 07777);
  return r;
}

// The unnamed file gets a temporary name of its own in the folder first, so
// that the replacing step is one rename; the name is registered with the
// guard in the same breath, so a signal never leaves it behind. `name` is
// the name in `dirfd`, the open folder shown as `folder`.
Status AtomicFile::LinkTemporary(int dirfd, const std::string& folder, std::string& name,
                                 guard::TempName& registered) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    VTN_ASSIGN_OR_RETURN(std::string candidate, RandomTempName(shown_));
    guard::HoldOff hold;
    if (guard::Ending()) return Errorf("output given up before it was named: {}", Name(target_));
    const std::string shown = path::Join(folder, candidate);
    auto linked = fs::LinkAt(AT_FDCWD, temp_path_, dirfd, candidate, AT_SYMLINK_FOLLOW, shown_ + " " + shown);
    if (linked) {
      registered = guard::TempName(shown);
      name = std::move(candidate);
      return Ok();
    }
    if (linked.error().errnum != EEXIST) return Fail(Wrap("failed to rename temp file", linked.error()));
  }
  return Fail(Wrap("failed to create temp file", SysError("link", shown_, EEXIST)));
}

Result<AtomicFile::Replaced> AtomicFile::CommitReplacing(const Source& expected) {
  target_ = expected.path();
  // Every step from the link on names one entry of the folder the source was
  // opened in (through that descriptor, when it was opened through one).
  const fs::Dir* held = expected.folder();
  const std::string folder = held != nullptr ? held->shown() : path::Dir(target_);
  const std::string target_name = held != nullptr ? expected.name() : path::Base(target_);
  std::optional<fs::Dir> own;
  if (held == nullptr) {
    auto opened = fs::Dir::OpenGiven(folder);
    if (!opened) {
      CloseQuietly();
      return Fail(Wrap("failed to open output folder", opened.error()));
    }
    own = std::move(*opened);
  }
  const int dir = held != nullptr ? held->fd() : own->fd();
  if (!fd_.ok()) return Fail(Wrap("failed to sync temp file", SysError("sync", shown_, EBADF)));
  VTN_ASSIGN_OR_RETURN(Replaced replaced, TakeOwnerAndMode(expected.before()));
  VTN_TRY(FlushForName());
  std::string temp = path::Base(temp_path_);
  guard::TempName linked;
  if (unnamed_) {
    Status st = LinkTemporary(dir, folder, temp, linked);
    CloseQuietly();  // the file now lives under its temporary name
    VTN_TRY(st);
  } else if (int err = fd_.Close(); err != 0) {
    return Fail(Wrap("failed to close temp file", SysError("close", shown_, err)));
  }
  // From here the file is reached by its temporary name only, removed on
  // every way out but the rename. SIGKILL from here to the rename leaves it
  // under that name, complete.
  auto give_up = [&](Error e) -> Result<Replaced> {
    (void)fs::RemoveAt(dir, temp, temp);
    linked.Dismiss();
    committed_ = true;  // nothing is left to remove
    return Fail(std::move(e));
  };
  testpoint::Stop("before-replace");
  if (!expected.UnchangedAt(dir, target_name)) {
    return give_up(Error{fmt::format("{} changed before it could be replaced", Name(target_))});
  }
  if (auto moved = fs::RenameAt(dir, temp, dir, target_name, 0, path::Join(folder, temp) + " " + target_); !moved)
    return give_up(Wrap("failed to rename temp file", moved.error()));
  committed_ = true;
  linked.Dismiss();
  temp_name_.Dismiss();
  if (auto st = io::SyncFolderFd(dir, folder); !st) return Fail(Wrap("failed to sync output folder", st.error()));
  return replaced;
}

}  // namespace vaulton::job
