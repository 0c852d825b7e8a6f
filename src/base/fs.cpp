#include "base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/path.hpp"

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
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return Error{fmt::format("{} {}: is a symbolic link (not followed)", op, shown), Code::kSystem, err};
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

Result<Dir> Dir::OpenAt(int parent, const std::string& name, std::string shown) {
  Fd fd(::openat(parent, name.c_str(), kDirFlags));
  if (!fd.ok()) return Fail(OpenError("open", shown, parent, name, errno));
  return Dir(std::move(fd), std::move(shown));
}

Result<std::vector<std::string>> Dir::Names(bool sorted) const {
  // The stream gets a descriptor of its own: closing it must leave ours open.
  int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Fail(SysError("open", shown_, errno));
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    int e = errno;
    ::close(copy);
    return Fail(SysError("open", shown_, e));
  }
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
  if (e != 0) return Fail(SysError("readdirent", shown_, e));
  if (sorted) std::sort(names.begin(), names.end());
  return names;
}

namespace {

class Walker {
 public:
  Walker(Visitor& visitor, const WalkOptions& options) : visitor_(visitor), options_(options) {}

  // Each step answers whether the walk goes on.
  bool Children(const Dir& dir, const std::string& rel, int depth) {
    auto names = dir.Names(options_.sorted);
    if (!names) return Failed(std::move(names).error());
    for (const std::string& name : *names) {
      if (!Visit(dir.fd(), name, path::Join(dir.shown(), name), rel.empty() ? name : rel + "/" + name, depth))
        return false;
    }
    return true;
  }

  bool Visit(int parent, const std::string& name, std::string shown, std::string rel, int depth) {
    Entry e{parent, name, {}, std::move(shown), std::move(rel), depth};
    if (::fstatat(parent, name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that went away since its folder was listed is simply no
      // longer part of the tree; the starting path must exist.
      if (errno == ENOENT && (depth > 0 || options_.missing_start_ok)) return true;
      return Failed(SysError("lstat", e.shown, errno));
    }
    auto next = visitor_.Enter(e);
    if (!next) return Failed(std::move(next).error());
    if (*next == Next::kStop) return false;
    if (*next == Next::kSkip) return true;
    if (e.IsDir() && !Descend(e)) return false;
    if (auto s = visitor_.Leave(e); !s) return Failed(std::move(s).error());
    return true;
  }

  Status Finish() {
    if (first_) return Fail(std::move(*first_));
    return Ok();
  }

 private:
  bool Descend(const Entry& e) {
    auto dir = Dir::OpenAt(e.parent, e.name, e.shown);
    if (!dir && dir.error().errnum == ENOENT && e.depth > 0) return true;  // gone since it was examined
    if (!dir) return Failed(std::move(dir).error());
    // What was opened must be the folder that was examined: another folder
    // renamed into its place is not walked either.
    struct stat st;
    if (::fstat(dir->fd(), &st) != 0) return Failed(SysError("stat", e.shown, errno));
    if (!SameFile(st, e.st))
      return Failed(Errorf("open {}: replaced while it was being walked", e.shown).error());
    return Children(*dir, e.rel, e.depth + 1);
  }

  bool Failed(Error e) {
    if (!first_) first_ = std::move(e);
    return options_.on_error == OnError::kContinue;
  }

  Visitor& visitor_;
  WalkOptions options_;
  std::optional<Error> first_;
};

}  // namespace

Status Walk(const Dir& dir, Visitor& visitor, const WalkOptions& options) {
  Walker w(visitor, options);
  w.Children(dir, "", 1);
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
  w.Visit(holder->get(), name, p, name, 0);
  return w.Finish();
}

Status Remover::Leave(const Entry& e) {
  if (::unlinkat(e.parent, e.name.c_str(), e.IsDir() ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
    return Fail(SysError("remove", e.shown, errno));
  return Ok();
}

Status RemoveTree(const std::string& p) {
  Remover remover;
  return WalkPath(p, remover, {.missing_start_ok = true});
}

Result<Fd> OpenAt(int dirfd, const std::string& name, const std::string& shown, int flags) {
  Fd fd(::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok()) return Fail(SysError("open", shown, errno));
  return fd;
}

}  // namespace vaulton::fs
