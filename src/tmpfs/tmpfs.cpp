#include "tmpfs/tmpfs.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#if defined(__linux__)
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#endif

#include "base/io.hpp"
#include "base/name.hpp"
#include "base/path.hpp"
#include "base/test_point.hpp"
#include "tmpfs/mount.hpp"

namespace vaulton::tmpfs {

Error NotSupported() { return Error{std::string(kNotSupportedMessage), Code::kNotSupported}; }

uint64_t MountSizeMB(uint64_t encryptedBytes) {
  // 120 / 100 / 1024 / 1024 with each step rounding down is one division of
  // 6 × total by 5 MiB; splitting total at 5 MiB keeps every product small.
  constexpr uint64_t kStep = uint64_t{5} << 20;
  const uint64_t whole = encryptedBytes / kStep;
  const uint64_t rest = encryptedBytes % kStep;
  const uint64_t size = 6 * whole + 6 * rest / kStep + 1;
  return std::max<uint64_t>(size, kMinSizeMB);
}

Status SecureMount::Unmount() {
  if (!unmount) return Ok();
  auto op = std::exchange(unmount, nullptr);
  return op();
}

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr std::string_view kDirPrefix = "vaulton-tmpfs-";

void Keep(std::optional<Error>& first, Status s) {
  if (!s && !first) first = std::move(s).error();
}

Status Outcome(const std::optional<Error>& first) {
  if (first) return Fail(*first);
  return Ok();
}

// Zeros over the bytes of the open regular file `fd`, in place.
Status ZeroFile(int fd, const std::string& shown) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", shown, errno));
  static const std::vector<uint8_t> zeros(64 * 1024, 0);
  const auto size = static_cast<uint64_t>(st.st_size);
  for (uint64_t done = 0; done < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, zeros.size()));
    const ssize_t put = ::pwrite(fd, zeros.data(), n, static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return Fail(SysError("write", shown, put < 0 ? errno : EIO));
    done += static_cast<uint64_t>(put);
  }
  if (::fsync(fd) != 0 && errno != EINVAL) return Fail(SysError("sync", shown, errno));
  return Ok();
}

// Zeros over a regular file's bytes, in place, through a descriptor of the
// very file that was examined.
Status Overwrite(const fs::Entry& e) {
  VTN_ASSIGN_OR_RETURN(fs::Fd fd, fs::OpenAt(e.parent, e.name, e.shown, O_WRONLY));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", e.shown, errno));
  if (!S_ISREG(st.st_mode) || !fs::SameFile(st, e.st)) return Errorf("open {}: replaced while it was being erased", Name(e.shown));
  VTN_TRY(ZeroFile(fd.get(), e.shown));
  if (int err = fd.Close(); err != 0) return Fail(SysError("close", e.shown, err));
  return Ok();
}

// Zeros every regular file when it is met and removes every entry after its
// contents. Anything made read-only inside the mount is still ours to wipe:
// a folder gets its rights back before it is opened, a file before it is
// written. A failed overwrite still removes the name. Another file system
// mounted inside (a bind mount of someone's folder) is neither entered nor
// removed: its files are not the mount's to wipe.
class Eraser : public fs::Remover {
 public:
  explicit Eraser(dev_t dev) : dev_(dev) {}

  Result<fs::Next> Enter(const fs::Entry& e) override {
    if (e.st.st_dev != dev_ || e.mount_root) {
      Keep(first_, Errorf("erase {}: another file system is mounted there", Name(e.shown)));
      return fs::Next::kSkip;
    }
    if (e.IsDir() && (e.st.st_mode & 0700) != 0700) (void)fs::ChmodAt(e.parent, e.name, 0700, e.shown);
    if (e.IsRegular()) {
      if ((e.st.st_mode & S_IWUSR) == 0) (void)fs::ChmodAt(e.parent, e.name, 0600, e.shown);
      Keep(first_, Overwrite(e));
    }
    return fs::Next::kDescend;
  }
  Status Finish(Status walked) {
    Keep(first_, std::move(walked));
    return Outcome(first_);
  }

 private:
  dev_t dev_;
  std::optional<Error> first_;
};

constexpr fs::WalkOptions kEraseOptions{.on_error = fs::OnError::kContinue};

std::string RuntimeDir() {
  const char* x = std::getenv("XDG_RUNTIME_DIR");
  return x != nullptr ? std::string(x) : std::string();
}

// A fresh name for a mount directory: the prefix and twelve random letters
// and digits.
Result<std::string> RandomDirName() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint8_t bytes[12];
  for (size_t got = 0; got < sizeof bytes;) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("getrandom", errno));
    got += static_cast<size_t>(n);
  }
  std::string name(kDirPrefix);
  for (uint8_t b : bytes) name += kAlphabet[b % (sizeof kAlphabet - 1)];
  return name;
}

// The folder `base` opened for making the mount directory in it. Only a
// folder of this user's or root's is taken: anyone else who owns it could
// swap what is made there.
Result<fs::Fd> OpenBase(const std::string& base) {
  VTN_ASSIGN_OR_RETURN(fs::Fd fd, fs::OpenSystemPath(base, O_RDONLY | O_DIRECTORY));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", base, errno));
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return Errorf("{}: owned by another user (uid {})", Name(base), st.st_uid);
  return fd;
}

// Whether `name` in `base` is (still) the file `st` describes.
bool NameLeadsTo(int base, const std::string& name, const struct stat& st) {
  auto now = fs::StatAt(base, name, name);
  return now && fs::SameFile(*now, st);
}

// Whether nothing at all is at `name` in `base` (the guardian got there first).
bool NameGone(int base, const std::string& name) {
  auto now = fs::StatAt(base, name, name);
  return !now && now.error().errnum == ENOENT;
}

// Creates the private directory of `top` (name, path, made) in top.base,
// telling `announce` first, and gives its descriptor. A directory that is not
// the one just made when it is opened (a link, someone else's folder) fails.
Result<fs::Fd> MakeDirectory(Top& top, const std::string& basePath, const Announce& announce) {
  for (int attempt = 0;; ++attempt) {
    VTN_ASSIGN_OR_RETURN(top.name, RandomDirName());
    top.path = path::Join(basePath, top.name);
    if (announce.watch) VTN_TRY(announce.watch(top.path, top.kind));
    auto made = fs::MakeDirAt(top.base.get(), top.name, 0700, top.path);
    if (made) break;
    if (announce.forget) announce.forget(top.path);
    if (made.error().errnum != EEXIST || attempt >= 16) return Fail(made.error());
  }
  testpoint::Stop("created", top.path);
  VTN_ASSIGN_OR_RETURN(fs::Dir made, fs::Dir::OpenAt(top.base.get(), top.name, top.path));
  if (::fstat(made.fd(), &top.made) != 0) return Fail(SysError("stat", top.path, errno));
  if (top.made.st_uid != ::geteuid() || (top.made.st_mode & 077) != 0)
    return Errorf("mkdir {}: replaced by another folder before it was used", Name(top.path));
  testpoint::Stop("opened", top.path);
  fs::Fd fd(::fcntl(made.fd(), F_DUPFD_CLOEXEC, 0));
  if (!fd.ok()) return Fail(SysError("open", top.path, errno));
  return fd;
}

// The path of what the descriptor `fd` is open on, followed by `rest`: the
// object itself, whatever its name now.
std::string ThroughDescriptor(int fd, std::string_view rest = {}) {
  return fmt::format("/proc/self/fd/{}{}", fd, rest);
}

// Detaches the mount whose top `root` is open on, wherever it is attached.
void DetachAt(int root) {
#if defined(__linux__)
  // Stays here with the mount calls: it acts on a mount, named through the mount's own descriptor.
  (void)::umount2(ThroughDescriptor(root).c_str(), MNT_DETACH);
#endif
}

// Unmounts the mount on `name` in `base`; busy (a file still open
// somewhere), it is detached now and freed when the last user lets go.
Status UnmountAt(int base, const std::string& name, const std::string& shown) {
#if defined(__linux__)
  const std::string at = ThroughDescriptor(base, "/" + name);
  // Stays here with the mount calls: it acts on a mount, named through its folder's descriptor.
  if (::umount2(at.c_str(), UMOUNT_NOFOLLOW) != 0) {
    const int e = errno;
    if (::umount2(at.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) return Fail(SysError("unmount", shown, e));
  }
#endif
  return Ok();
}

// The unmount operation of a mount made here: its contents erased through
// its own descriptor, then, when its name still leads to it, unmounted and
// the directory removed by that name. A mount whose name leads elsewhere is
// detached through its descriptor; the directory is left where it went.
Status EraseTop(Top& top) {
  std::optional<Error> first;
  struct stat root;
  if (::fstat(top.root.get(), &root) != 0) return Fail(SysError("stat", top.path, errno));
  {
    auto dir = fs::Dir::OpenAt(top.root.get(), ".", top.path);
    if (dir) {
      Eraser eraser(root.st_dev);
      Keep(first, eraser.Finish(fs::Walk(*dir, eraser, kEraseOptions)));
    } else {
      Keep(first, Fail(dir.error()));
    }
  }
  const bool ours = NameLeadsTo(top.base.get(), top.name, root);
  const bool mounted = top.kind == Kind::kMount;
  if (!ours) {
    if (mounted) DetachAt(top.root.get());
    // A name that is simply gone was unmounted and removed by the guardian
    // (told to end, it erases too); the files were erased above all the same.
    if (!NameGone(top.base.get(), top.name)) {
      Keep(first, Errorf("{} {}: the name no longer leads there{}", mounted ? "unmount" : "remove", Name(top.path),
                         mounted ? " (detached)" : ""));
    }
  }
  top.root.Close();
  if (ours) {
    if (mounted) Keep(first, UnmountAt(top.base.get(), top.name, top.path));
    if (!NameLeadsTo(top.base.get(), top.name, top.made)) {
      Keep(first, Errorf("remove {}: replaced while it was being erased", Name(top.path)));
    } else {
      Keep(first, fs::RemoveAt(top.base.get(), top.name, top.path, /*folder=*/true));
    }
  }
  return Outcome(first);
}

// The name rules of WriteFile: the folders to pass through inside the mount,
// the file's own name, and its full path.
struct InMount {
  std::vector<std::string> folders;
  std::string file;
  std::string full;
};

Result<InMount> CheckName(const std::string& root, std::string_view name) {
  if (name.empty()) return Errorf("filename cannot be empty");
  if (path::IsAbs(name)) return Errorf("absolute paths are not allowed: {}", Name(name));
  std::string clean = path::Clean(name);
  if (clean == ".") return Errorf("filename cannot be '.'");
  if (clean == ".." || clean.starts_with("../")) return Errorf("path traversal not allowed: {}", Name(name));
  InMount in;
  in.full = path::Join(root, clean);
  auto rel = path::Rel(root, in.full);
  if (!rel || *rel == ".." || rel->starts_with("../")) return Errorf("path escapes mount directory: {}", Name(name));
  for (size_t start = 0;;) {
    const size_t slash = clean.find('/', start);
    if (slash == std::string::npos) {
      in.file = clean.substr(start);
      break;
    }
    in.folders.push_back(clean.substr(start, slash - start));
    start = slash + 1;
  }
  return in;
}

// The folder that is to hold `in.file`, reached from the mount's top through
// its descriptor, the missing folders made (0700) on the way. No link is
// followed. Failure: "failed to create directory: %w".
Result<fs::Fd> OpenFolderFor(const Top& top, const InMount& in) {
  fs::Fd at(::fcntl(top.root.get(), F_DUPFD_CLOEXEC, 0));
  if (!at.ok()) return Fail(Wrap("failed to create directory", SysError("open", top.path, errno)));
  std::string shown = top.path;
  for (const std::string& folder : in.folders) {
    shown = path::Join(shown, folder);
    if (auto made = fs::MakeDirAt(at.get(), folder, 0700, shown); !made && made.error().errnum != EEXIST)
      return Fail(Wrap("failed to create directory", made.error()));
    auto next = fs::Dir::OpenAt(at.get(), folder, shown);
    if (!next) {
      const int e = next.error().errnum;
      return Fail(Wrap("failed to create directory", e == ENOTDIR || e == ELOOP ? SysError("mkdir", shown, ENOTDIR)
                                                                                 : next.error()));
    }
    at = fs::Fd(::fcntl(next->fd(), F_DUPFD_CLOEXEC, 0));
    if (!at.ok()) return Fail(Wrap("failed to create directory", SysError("open", shown, errno)));
  }
  return at;
}

// A fresh temporary name at the top of the mount.
Result<std::string> TempName() {
  VTN_ASSIGN_OR_RETURN(std::string name, RandomDirName());
  return ".vaulton-tmp-" + name.substr(kDirPrefix.size());
}

}  // namespace

Status EraseContents(const fs::Dir& dir) {
  struct stat st;
  if (::fstat(dir.fd(), &st) != 0) return Fail(SysError("stat", dir.shown(), errno));
  Eraser eraser(st.st_dev);
  return eraser.Finish(fs::Walk(dir, eraser, kEraseOptions));
}

Status Erase(const std::string& dir, Kind kind) {
  std::string name;
  VTN_ASSIGN_OR_RETURN(fs::Fd base, fs::OpenHolder(dir, &name));
  auto st = fs::StatAt(base.get(), name, dir);
  if (!st) {
    if (st.error().errnum == ENOENT) return Ok();
    return Fail(st.error());
  }
  // Only a directory that can be one of ours: named as Mount names them and
  // owned by this user.
  if (!S_ISDIR(st->st_mode) || st->st_uid != ::geteuid() || !name.starts_with(kDirPrefix))
    return Errorf("erase {}: not a mount directory of this user", Name(dir));
  std::optional<Error> first;
  {
    auto top = fs::Dir::OpenAt(base.get(), name, dir);
    if (top) Keep(first, EraseContents(*top));
    else Keep(first, Fail(top.error()));
  }
  if (kind == Kind::kMount) Keep(first, UnmountAt(base.get(), name, dir));
  Keep(first, fs::RemoveAt(base.get(), name, dir, /*folder=*/true));
  return Outcome(first);
}

struct PendingFile::State {
  std::shared_ptr<Top> top;
  std::string temp;  // its name at the top of the mount
  fs::Fd fd;
  bool placed = false;
};

PendingFile::PendingFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
PendingFile::PendingFile(PendingFile&&) noexcept = default;

PendingFile::~PendingFile() {
  if (!state_ || state_->placed) return;
  (void)ZeroFile(state_->fd.get(), state_->temp);
  (void)fs::RemoveAt(state_->top->root.get(), state_->temp, state_->temp);
}

Status PendingFile::Write(std::span<const uint8_t> data) {
  if (auto s = io::WriteAll(state_->fd.get(), data, path::Join(state_->top->path, state_->temp)); !s)
    return Fail(Wrap("failed to write file", s.error()));
  return Ok();
}

Result<std::string> PendingFile::Place(std::string_view name) {
  const Top& top = *state_->top;
  VTN_ASSIGN_OR_RETURN(InMount in, CheckName(top.path, name));
  VTN_ASSIGN_OR_RETURN(fs::Fd folder, OpenFolderFor(top, in));
  const int root = top.root.get();
  const std::string& temp = state_->temp;
  Status moved = fs::RenameAt(root, temp, folder.get(), in.file, RENAME_NOREPLACE, in.full);
  if (!moved && moved.error().errnum == EINVAL) {
    // No exclusive rename here: a new link fails just the same on a taken name.
    moved = fs::LinkAt(root, temp, folder.get(), in.file, 0, in.full);
    if (moved) (void)fs::RemoveAt(root, temp, temp);
  }
  if (!moved) {
    const int e = moved.error().errnum;
    if (e == EEXIST) return Errorf("output file already exists: {}", Name(in.full));
    return Fail(Wrap("failed to write file", SysError("rename", in.full, e)));
  }
  state_->placed = true;
  return in.full;
}

Result<PendingFile> SecureMount::CreatePending() const {
  auto fail = [](Error e) { return Fail(Wrap("failed to write file", e)); };
  auto state = std::make_unique<PendingFile::State>();
  state->top = top;
  for (int attempt = 0; !state->fd.ok(); ++attempt) {
    auto name = TempName();
    if (!name) return fail(name.error());
    state->temp = *name;
    const std::string shown = path::Join(Path, state->temp);
    auto fd = fs::OpenIn(top->root.get(), state->temp, shown, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd) {
      state->fd = std::move(*fd);
    } else if (fd.error().errnum != EEXIST || attempt >= 16) {
      return fail(SysError("createtemp", shown, fd.error().errnum));
    }
  }
  return PendingFile(std::move(state));
}

#if defined(__linux__)

namespace {

// A tmpfs of `sizeMB`, private (0700) and without set-user-ID, devices or
// programs, not attached anywhere yet: its descriptor is the mount's top.
Result<fs::Fd> NewTmpfs(int sizeMB) {
  fs::Fd ctx(::fsopen("tmpfs", FSOPEN_CLOEXEC));
  if (!ctx.ok()) return Fail(SysError("mount tmpfs: fsopen", errno));
  const std::string size = fmt::format("{}m", sizeMB);
  if (::fsconfig(ctx.get(), FSCONFIG_SET_STRING, "size", size.c_str(), 0) != 0 ||
      ::fsconfig(ctx.get(), FSCONFIG_SET_STRING, "mode", "0700", 0) != 0 ||
      ::fsconfig(ctx.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
    return Fail(SysError("mount tmpfs: fsconfig", errno));
  fs::Fd mnt(::fsmount(ctx.get(), FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC));
  if (!mnt.ok()) return Fail(SysError("mount tmpfs: fsmount", errno));
  return mnt;
}

}  // namespace

Result<SecureMount> MountTmpfs(int sizeMB, const std::string& base, const Announce& announce) {
  auto top = std::make_shared<Top>();
  top->kind = Kind::kMount;
  VTN_ASSIGN_OR_RETURN(top->base, OpenBase(base));
  // Made before anything is created, so that a system that does not permit
  // it leaves nothing behind.
  VTN_ASSIGN_OR_RETURN(top->root, NewTmpfs(sizeMB));
  VTN_ASSIGN_OR_RETURN(fs::Fd made, MakeDirectory(*top, base, announce));
  auto unmade = [&](Error e) {
    if (NameLeadsTo(top->base.get(), top->name, top->made))
      (void)fs::RemoveAt(top->base.get(), top->name, top->path, /*folder=*/true);
    return Fail(std::move(e));
  };
  if (::move_mount(top->root.get(), "", made.get(), "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
    return unmade(SysError("mount tmpfs on", top->path, errno));
  // The mount sits on the directory that was made, wherever it is now; its
  // name must still lead there, or the path shown would lead elsewhere.
  struct stat root;
  if (::fstat(top->root.get(), &root) != 0 || !NameLeadsTo(top->base.get(), top->name, root)) {
    DetachAt(top->root.get());
    return Errorf("mount tmpfs on {}: the directory was replaced before the mount was made", Name(top->path));
  }
  SecureMount m;
  m.Path = top->path;
  m.top = top;
  m.unmount = [top]() { return EraseTop(*top); };
  return m;
}

Result<SecureMount> MountInRamDirectory(int sizeMB, std::span<const std::string> candidates,
                                        const Announce& announce) {
  std::vector<std::string> reasons;
  for (const std::string& base : candidates) {
    auto top = std::make_shared<Top>();
    top->kind = Kind::kDirectory;
    auto opened = OpenBase(base);
    if (!opened) {
      reasons.push_back(opened.error().message);
      continue;
    }
    top->base = std::move(*opened);
    struct statfs fs;
    if (::fstatfs(top->base.get(), &fs) != 0) {
      reasons.push_back(SysError("statfs", base, errno).message);
      continue;
    }
    if (fs.f_type != TMPFS_MAGIC && fs.f_type != RAMFS_MAGIC) {
      reasons.push_back(fmt::format("{}: not a RAM-backed file system", Name(base)));
      continue;
    }
    // ramfs has no limit and reports no free blocks.
    uint64_t free_bytes = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
    if (fs.f_type == TMPFS_MAGIC && free_bytes < static_cast<uint64_t>(sizeMB) * kMiB) {
      reasons.push_back(fmt::format("{}: only {} MB free", Name(base), free_bytes / kMiB));
      continue;
    }
    VTN_ASSIGN_OR_RETURN(top->root, MakeDirectory(*top, base, announce));
    SecureMount m;
    m.Path = top->path;
    m.top = top;
    m.unmount = [top]() { return EraseTop(*top); };
    return m;
  }
  std::string joined;
  for (const std::string& r : reasons) joined += (joined.empty() ? "" : "; ") + r;
  return Errorf("no RAM-backed directory with {} MB free ({})", sizeMB, joined);
}

Result<SecureMount> Mount(int sizeMB, const Announce& announce) {
  if (sizeMB <= 0) return Errorf("tmpfs size must be positive, got {} MB", sizeMB);
  // Another user's runtime folder (root run through su or sudo -E) is passed
  // over: its owner could swap what is made in it.
  std::string runtime = RuntimeDir();
  if (!runtime.empty() && !OpenBase(runtime)) runtime.clear();
  auto mounted = MountTmpfs(sizeMB, runtime.empty() ? "/tmp" : runtime, announce);
  // Not permitted, or a kernel without the mount calls used here: a folder
  // in a RAM-backed file system that is already there.
  const int why = mounted ? 0 : mounted.error().errnum;
  if (mounted || (why != EPERM && why != EACCES && why != ENOSYS)) return mounted;

  std::vector<std::string> candidates;
  if (!runtime.empty()) candidates.push_back(runtime);
  candidates.emplace_back("/dev/shm");
  auto fallback = MountInRamDirectory(sizeMB, candidates, announce);
  if (fallback) return fallback;
  return Errorf("{}; {}", mounted.error().message, fallback.error().message);
}

#else

Result<SecureMount> MountTmpfs(int, const std::string&, const Announce&) { return Fail(NotSupported()); }
Result<SecureMount> MountInRamDirectory(int, std::span<const std::string>, const Announce&) {
  return Fail(NotSupported());
}

Result<SecureMount> Mount(int sizeMB, const Announce&) {
  if (sizeMB <= 0) return Errorf("tmpfs size must be positive, got {} MB", sizeMB);
  return Fail(NotSupported());
}

#endif

}  // namespace vaulton::tmpfs
