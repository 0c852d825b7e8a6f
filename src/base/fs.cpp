#include "base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>

#include "base/name.hpp"
#include "base/path.hpp"
#include "base/test_point.hpp"

namespace vaulton::fs {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::Close() {
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

Error OpenError(std::string_view op, const std::string& shown, int dirfd, const std::string& name, int err) {
  struct stat st;
  if ((err == ELOOP || err == ENOTDIR || err == EEXIST) && ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return Error{fmt::format("{} {}: is a symbolic link (not followed)", op, Name(shown)), Code::kSystem, err};
  return SysError(op, shown, err);
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

Result<Dir> Dir::Open(const std::string& path) {
  Fd fd(::open(path.c_str(), kDirFlags));
  if (!fd.ok()) return Fail(OpenError("open", path, AT_FDCWD, path, errno));
  return Dir(std::move(fd), path);
}

Result<Dir> Dir::OpenGiven(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return Fail(SysError("open", path, errno));
  return Dir(std::move(fd), path);
}

Result<Dir> Dir::OpenAt(int parent, const std::string& name, std::string shown) {
  Fd fd(::openat(parent, name.c_str(), kDirFlags));
  if (!fd.ok()) return Fail(OpenError("open", shown, parent, name, errno));
  return Dir(std::move(fd), std::move(shown));
}

namespace {

Result<std::vector<std::string>> ListNames(int fd, const std::string& shown, bool sorted) {
  // The stream gets a descriptor of its own: closing it must leave ours open.
  Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.ok()) return Fail(SysError("open", shown, errno));
  DIR* dir = ::fdopendir(copy.get());
  if (dir == nullptr) return Fail(SysError("open", shown, errno));
  (void)copy.release();  // the stream's now: closedir closes it
  ::rewinddir(dir);  // a duplicate shares the position of an earlier listing
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int e = errno;
  ::closedir(dir);
  if (e != 0) return Fail(SysError("readdirent", shown, e));
  if (sorted) std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::vector<std::string>> Dir::Names(bool sorted) const { return ListNames(fd_.get(), shown_, sorted); }

namespace {

// What a walk knows of a file: its stat, and the mount it belongs to.
struct Identity {
  struct stat st {};
  bool root_known = false;  // the kernel tells mount roots apart itself
  bool root = false;
  bool mnt_known = false;
  uint64_t mnt = 0;
};

void ToStat(const struct statx& x, struct stat* st) {
  *st = {};
  st->st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
  st->st_ino = x.stx_ino;
  st->st_mode = x.stx_mode;
  st->st_nlink = x.stx_nlink;
  st->st_uid = x.stx_uid;
  st->st_gid = x.stx_gid;
  st->st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
  st->st_size = static_cast<off_t>(x.stx_size);
  st->st_blksize = static_cast<blksize_t>(x.stx_blksize);
  st->st_blocks = static_cast<blkcnt_t>(x.stx_blocks);
  st->st_atim = {x.stx_atime.tv_sec, x.stx_atime.tv_nsec};
  st->st_mtim = {x.stx_mtime.tv_sec, x.stx_mtime.tv_nsec};
  st->st_ctim = {x.stx_ctime.tv_sec, x.stx_ctime.tv_nsec};
}

// statx of `name` in `dirfd` (of `dirfd` itself for ""), never following a
// link or triggering an automount; 0 or the errno.
int Examine(int dirfd, const std::string& name, Identity* id) {
  struct statx x;
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name.empty() ? AT_EMPTY_PATH : 0);
  if (::statx(dirfd, name.c_str(), flags, STATX_BASIC_STATS | STATX_MNT_ID, &x) != 0) return errno;
  ToStat(x, &id->st);
  id->root_known = (x.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
  id->root = (x.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  id->mnt_known = (x.stx_mask & STATX_MNT_ID) != 0;
  id->mnt = x.stx_mnt_id;
  return 0;
}

// Whether `child`, met in the folder `parent`, is the root of another mount.
bool MountRoot(const Identity& child, const Identity& parent) {
  if (child.root_known) return child.root;
  if (child.mnt_known && parent.mnt_known) return child.mnt != parent.mnt;
  return child.st.st_dev != parent.st.st_dev;  // a kernel that tells neither
}

}  // namespace

bool MountRootIn(int fd, int folder) {
  Identity child, parent;
  if (Examine(fd, "", &child) != 0 || Examine(folder, "", &parent) != 0) return false;
  return MountRoot(child, parent);
}

namespace {

// Folders the walker itself holds open at once, however deep the tree: the
// others are closed on the way down and entered again through ".." on the
// way up.
constexpr size_t kMaxOpen = 16;

// One folder on the way from the walk's start to where it is now.
struct Frame {
  Fd own;        // the walker's descriptor for it (none for the caller's)
  int fd = -1;   // the descriptor in use; -1 while closed
  Identity id;   // the folder as it was opened
  Entry entry;   // as met in its parent (not for the walk's first folder)
  std::vector<std::string> names;
  size_t next = 0;
  std::string start_shown;  // WalkPath's holder: how its one entry is shown
};

// Depth first over a stack of folders, holding at most kMaxOpen of their
// descriptors. A folder closed on the way down is entered again from its
// child through "..", and accepted only when it is the folder that was left
// (device and inode) and the child's name in it still names the child just
// finished; otherwise the walk cannot go on and ends with an error.
class Walker {
 public:
  Walker(Visitor& visitor, const WalkOptions& options) : visitor_(visitor), options_(options) {}

  // The walk of everything in the open folder `fd`.
  void Run(int fd, const std::string& shown, std::vector<std::string> names, std::string start_shown) {
    Frame root;
    root.fd = fd;
    root.entry.shown = shown;
    root.entry.depth = start_shown.empty() ? 0 : -1;
    root.names = std::move(names);
    root.start_shown = std::move(start_shown);
    if (int err = Examine(fd, "", &root.id); err != 0) {
      Failed(SysError("stat", shown, err));
      return;
    }
    stack_.push_back(std::move(root));
    (void)Loop();
  }

  // The walk of the open folder `fd` itself, as the entry `name` (depth 0,
  // met as "." of itself), then of everything in it.
  void RunTree(int fd, const std::string& shown, const std::string& name) {
    Frame root;
    root.fd = fd;
    if (int err = Examine(fd, "", &root.id); err != 0) {
      Failed(SysError("stat", shown, err));
      return;
    }
    Entry& e = root.entry;
    e.parent = fd;
    e.name.assign(1, '.');  // (assigning "." trips a false -Wrestrict in g++ 12)
    e.st = root.id.st;
    e.shown = shown;
    e.rel = name;
    e.mount_root = root.id.root_known && root.id.root;
    auto next = visitor_.Enter(e);
    if (!next) {
      Failed(std::move(next).error());
      return;
    }
    if (*next != Next::kDescend) return;
    const Entry entry = e;
    if (entry.IsDir()) {
      auto names = ListNames(fd, shown, options_.sorted);
      if (!names) {
        if (!Failed(std::move(names).error())) return;
      } else {
        root.names = std::move(*names);
        stack_.push_back(std::move(root));
        if (!Loop()) return;
      }
    }
    if (auto s = visitor_.Leave(entry); !s) Failed(std::move(s).error());
  }

  Status Finish() {
    if (first_) return Fail(std::move(*first_));
    return Ok();
  }

 private:
  // Visits what is left on the stack; false when the walk ended early
  // (stopped, failed, or unable to go back up).
  bool Loop() {
    while (true) {
      Frame& top = stack_.back();
      if (top.next < top.names.size()) {
        const std::string name = top.names[top.next++];
        if (!Visit(name)) return false;
        continue;
      }
      if (stack_.size() == 1) return true;
      if (!Ascend()) return false;
    }
  }

  // The entry `name` of the folder on top of the stack.
  bool Visit(const std::string& name) {
    const Frame& top = stack_.back();
    Entry e;
    e.parent = top.fd;
    e.name = name;
    e.depth = top.entry.depth + 1;
    e.shown = top.start_shown.empty() ? path::Join(top.entry.shown, name) : top.start_shown;
    e.rel = top.entry.rel.empty() ? name : top.entry.rel + "/" + name;
    Identity id;
    if (int err = Examine(e.parent, name, &id); err != 0) {
      // An entry that went away since its folder was listed is simply no
      // longer part of the tree; the starting path must exist.
      if (err == ENOENT && (e.depth > 0 || options_.missing_start_ok)) return true;
      return Failed(SysError("lstat", e.shown, err));
    }
    e.st = id.st;
    e.mount_root = MountRoot(id, top.id);
    auto next = visitor_.Enter(e);
    if (!next) return Failed(std::move(next).error());
    if (*next == Next::kStop) return false;
    if (*next == Next::kSkip) return true;
    if (e.IsDir()) {
      bool entered = false;
      if (!Descend(e, &entered)) return false;
      if (entered) return true;  // Leave comes when its contents are done
    }
    if (auto s = visitor_.Leave(e); !s) return Failed(std::move(s).error());
    return true;
  }

  // Opens the folder `e` and puts it on the stack; `*entered` says whether it
  // was (a folder gone since it was examined is not).
  bool Descend(const Entry& e, bool* entered) {
    if (options_.restore_owner_rights && (e.st.st_mode & S_IRWXU) != S_IRWXU)
      ::fchmodat(e.parent, e.name.c_str(), (e.st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
    Fd fd(::openat(e.parent, e.name.c_str(), kDirFlags));
    if (!fd.ok()) {
      const int err = errno;
      if (err == ENOENT && e.depth > 0) return true;  // gone since it was examined
      return Failed(OpenError("open", e.shown, e.parent, e.name, err));
    }
    // What was opened must be the folder that was examined: another folder
    // renamed into its place is not walked either.
    Frame f;
    if (int err = Examine(fd.get(), "", &f.id); err != 0) return Failed(SysError("stat", e.shown, err));
    if (!SameFile(f.id.st, e.st)) return Failed(Errorf("open {}: replaced while it was being walked", Name(e.shown)).error());
    auto names = ListNames(fd.get(), e.shown, options_.sorted);
    if (!names) return Failed(std::move(names).error());
    f.fd = fd.get();
    f.own = std::move(fd);
    f.entry = e;
    f.names = std::move(*names);
    stack_.push_back(std::move(f));
    *entered = true;
    // Too many open: the lowest folder of the walker's own lets go.
    size_t open = 0;
    for (const Frame& s : stack_) open += s.own.ok() ? 1 : 0;
    if (open > kMaxOpen) {
      for (Frame& s : stack_) {
        if (s.own.ok()) {
          s.own = Fd();
          s.fd = -1;
          break;
        }
      }
    }
    return true;
  }

  // The folder on top is done: closes it, enters its parent again when that
  // was closed, and leaves the folder.
  bool Ascend() {
    Frame done = std::move(stack_.back());
    stack_.pop_back();
    Frame& parent = stack_.back();
    if (parent.fd < 0 && !Reenter(done, parent)) return false;
    done.own = Fd();
    done.entry.parent = parent.fd;
    if (auto s = visitor_.Leave(done.entry); !s) return Failed(std::move(s).error());
    return true;
  }

  // Opens `parent` again as the ".." of the open folder `child`.
  bool Reenter(const Frame& child, Frame& parent) {
    testpoint::Pass("reenter", parent.entry.shown);
    Fd fd(::openat(child.fd, "..", kDirFlags));
    const std::string& shown = parent.entry.shown;
    if (!fd.ok()) {
      // No way back up: the walk ends whatever the policy.
      if (!first_) first_ = SysError("open", shown, errno);
      return false;
    }
    Identity id;
    struct stat named {};
    bool same = Examine(fd.get(), "", &id) == 0 && SameFile(id.st, parent.id.st);
    same = same && ::fstatat(fd.get(), child.entry.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           SameFile(named, child.id.st);
    if (!same) {
      if (!first_) first_ = Errorf("open {}: moved while it was being walked", Name(shown)).error();
      return false;
    }
    parent.fd = fd.get();
    parent.own = std::move(fd);
    return true;
  }

  bool Failed(Error e) {
    if (!first_) first_ = std::move(e);
    return options_.on_error == OnError::kContinue;
  }

  Visitor& visitor_;
  WalkOptions options_;
  std::vector<Frame> stack_;
  std::optional<Error> first_;
};

}  // namespace

Status Walk(const Dir& dir, Visitor& visitor, const WalkOptions& options) {
  auto names = ListNames(dir.fd(), dir.shown(), options.sorted);
  if (!names) return Fail(std::move(names).error());
  Walker w(visitor, options);
  w.Run(dir.fd(), dir.shown(), std::move(*names), "");
  return w.Finish();
}

Status WalkTree(const Dir& dir, const std::string& name, Visitor& visitor, const WalkOptions& options) {
  Walker w(visitor, options);
  w.RunTree(dir.fd(), dir.shown(), name);
  return w.Finish();
}

Result<Fd> OpenHolder(const std::string& p, std::string* name) {
  VTN_ASSIGN_OR_RETURN(std::string abs, path::Abs(p));
  // Search rights are all a lookup of the path itself would need.
  std::string holder = path::Dir(abs);
  Fd fd(::open(holder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return Fail(SysError("lstat", p, errno));
  *name = path::Base(abs);
  return fd;
}

Status WalkPath(const std::string& p, Visitor& visitor, const WalkOptions& options) {
  std::string name;
  auto holder = OpenHolder(p, &name);
  if (!holder && holder.error().errnum == ENOENT && options.missing_start_ok) return Ok();
  if (!holder) return Fail(std::move(holder).error());
  Walker w(visitor, options);
  w.Run(holder->get(), path::Dir(p), {name}, p);
  return w.Finish();
}

Status RefuseMountRoot(const Entry& e) {
  if (e.mount_root) return Errorf("{}: is a mount point (not removed)", Name(e.shown));
  return Ok();
}

void Only::Hold(int depth) {
  if (depth < 0) return;
  if (holds_.size() <= static_cast<size_t>(depth)) holds_.resize(static_cast<size_t>(depth) + 1, false);
  holds_[static_cast<size_t>(depth)] = true;
}

Result<Next> Only::Enter(const Entry& e) {
  if (!take_(e)) {
    ++left_;
    Hold(e.depth - 1);
    return Next::kSkip;
  }
  if (e.IsDir() && static_cast<size_t>(e.depth) < holds_.size()) holds_[static_cast<size_t>(e.depth)] = false;
  return inner_.Enter(e);
}

Status Only::Leave(const Entry& e) {
  const auto depth = static_cast<size_t>(e.depth);
  if (e.IsDir() && depth < holds_.size() && holds_[depth]) {
    holds_[depth] = false;
    Hold(e.depth - 1);
    return Ok();
  }
  return inner_.Leave(e);
}

Result<Next> Remover::Enter(const Entry& e) {
  VTN_TRY(RefuseMountRoot(e));
  return Next::kDescend;
}

Status Remover::Leave(const Entry& e) {
  VTN_TRY(RefuseMountRoot(e));
  if (::unlinkat(e.parent, e.name.c_str(), e.IsDir() ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
    return Fail(SysError("remove", e.shown, errno));
  return Ok();
}

Status RemoveTree(const std::string& p) {
  Remover remover;
  return WalkPath(p, remover, {.on_error = OnError::kContinue, .missing_start_ok = true});
}

Status RemoveOwnTree(const std::string& p) {
  Remover remover;
  return WalkPath(p, remover,
                  {.on_error = OnError::kContinue, .missing_start_ok = true, .restore_owner_rights = true});
}

Result<Fd> OpenAt(int dirfd, const std::string& name, const std::string& shown, int flags) {
  Fd fd(::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok()) return Fail(SysError("open", shown, errno));
  return fd;
}

}  // namespace vaulton::fs
