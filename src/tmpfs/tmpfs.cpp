#include "tmpfs/tmpfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#if defined(__linux__)
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#endif

#include "base/io.hpp"
#include "base/path.hpp"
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

// Zeros over a regular file's bytes, in place.
Status Overwrite(int dirfd, const char* name, const std::string& shown) {
  int fd = ::openat(dirfd, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", shown, errno));
  std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* f) { ::close(*f); });
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", shown, errno));
  static const std::vector<uint8_t> zeros(64 * 1024, 0);
  auto left = static_cast<uint64_t>(st.st_size);
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
    VTN_TRY(io::WriteAll(fd, std::span(zeros).first(n), shown));
    left -= n;
  }
  if (::fsync(fd) != 0 && errno != EINVAL) return Fail(SysError("sync", shown, errno));
  return Ok();
}

void Keep(std::optional<Error>& first, Status s) {
  if (!s && !first) first = std::move(s).error();
}

Status EraseAt(int dirfd, const std::string& shown) {
  std::optional<Error> first;
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", shown, errno));
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return Fail(SysError("open", shown, e));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, closedir);
  std::vector<std::string> names;
  while (dirent* de = readdir(d)) {
    std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  for (const std::string& name : names) {
    std::string child = path::Join(shown, name);
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      Keep(first, Fail(SysError("lstat", child, errno)));
      continue;
    }
    // Anything made read-only inside the mount is still ours to wipe.
    if ((st.st_mode & S_IFMT) == S_IFDIR && (st.st_mode & 0700) != 0700) ::fchmodat(dirfd, name.c_str(), 0700, 0);
    if ((st.st_mode & S_IFMT) == S_IFREG && (st.st_mode & S_IWUSR) == 0) ::fchmodat(dirfd, name.c_str(), 0600, 0);
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        Keep(first, Fail(SysError("open", child, errno)));
        continue;
      }
      Keep(first, EraseAt(sub, child));
      ::close(sub);
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) Keep(first, Fail(SysError("remove", child, errno)));
      continue;
    }
    if (S_ISREG(st.st_mode)) Keep(first, Overwrite(dirfd, name.c_str(), child));
    if (::unlinkat(dirfd, name.c_str(), 0) != 0) Keep(first, Fail(SysError("remove", child, errno)));
  }
  if (first) return Fail(*first);
  return Ok();
}

std::string RuntimeDir() {
  const char* x = std::getenv("XDG_RUNTIME_DIR");
  return x != nullptr ? std::string(x) : std::string();
}

Result<std::string> MakePrivateDir(const std::string& base) {
  std::string tmpl = path::Join(base, "vaulton-tmpfs-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(SysError("mkdtemp", tmpl, errno));
  return tmpl;  // mkdtemp creates it 0700
}

}  // namespace

Status EraseContents(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", dir, errno));
  Status s = EraseAt(fd, dir);
  ::close(fd);
  return s;
}

namespace {

// Tells `announce` of the new directory `dir` before anything else happens
// to it; if that fails, the directory goes again.
Status Tell(const Announce& announce, const std::string& dir, Kind kind) {
  if (!announce) return Ok();
  Status told = announce(dir, kind);
  if (!told) ::rmdir(dir.c_str());
  return told;
}

// The full path of the relative name `name` inside `root`, with its missing
// folders created (0700): the name rules of WriteFile.
Result<std::string> PathInMount(const std::string& root, std::string_view name) {
  if (name.empty()) return Errorf("filename cannot be empty");
  if (path::IsAbs(name)) return Errorf("absolute paths are not allowed: {}", name);
  std::string clean = path::Clean(name);
  if (clean == ".") return Errorf("filename cannot be '.'");
  if (clean == ".." || clean.starts_with("../")) return Errorf("path traversal not allowed: {}", name);
  std::string full = path::Join(root, clean);
  auto rel = path::Rel(root, full);
  if (!rel || *rel == ".." || rel->starts_with("../")) return Errorf("path escapes mount directory: {}", name);

  std::string dir = path::Dir(full);
  if (dir != path::Clean(root)) {
    if (auto s = io::MkdirAll(dir, 0700); !s) return Fail(Wrap("failed to create directory", s.error()));
  }
  return full;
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
  return Ok();
}

}  // namespace

Status Erase(const std::string& dir, Kind kind) {
  std::optional<Error> first;
  Keep(first, EraseContents(dir));
#if defined(__linux__)
  if (kind == Kind::kMount && ::umount2(dir.c_str(), UMOUNT_NOFOLLOW) != 0) {
    int e = errno;
    // Busy (a file still open somewhere): detach now; the kernel frees it
    // when the last user lets go.
    if (::umount2(dir.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) Keep(first, Fail(SysError("unmount", dir, e)));
  }
#else
  (void)kind;
#endif
  if (::rmdir(dir.c_str()) != 0) Keep(first, Fail(SysError("remove", dir, errno)));
  if (first) return Fail(*first);
  return Ok();
}

Result<std::string> SecureMount::WriteFile(std::string_view name, std::span<const uint8_t> data) const {
  VTN_ASSIGN_OR_RETURN(std::string full, PathInMount(Path, name));
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Wrap("failed to write file", SysError("open", full, errno)));
  Status s = io::WriteAll(fd, data, full);
  if (::close(fd) != 0 && s) s = Fail(SysError("close", full, errno));
  if (!s) return Fail(Wrap("failed to write file", s.error()));
  return full;
}

struct PendingFile::State {
  std::string root;  // the mount directory
  std::string temp;  // the file's temporary path
  int fd = -1;
  bool placed = false;
};

PendingFile::PendingFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
PendingFile::PendingFile(PendingFile&&) noexcept = default;

PendingFile::~PendingFile() {
  if (!state_) return;
  if (!state_->placed) {
    (void)ZeroFile(state_->fd, state_->temp);
    ::unlink(state_->temp.c_str());
  }
  ::close(state_->fd);
}

Status PendingFile::Write(std::span<const uint8_t> data) {
  if (auto s = io::WriteAll(state_->fd, data, state_->temp); !s) return Fail(Wrap("failed to write file", s.error()));
  return Ok();
}

Result<std::string> PendingFile::Place(std::string_view name) {
  VTN_ASSIGN_OR_RETURN(std::string full, PathInMount(state_->root, name));
  // The rename frees the pages of a file it replaces as they are: wipe them
  // first.
  int old = ::open(full.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (old >= 0) {
    struct stat st;
    if (::fstat(old, &st) == 0 && S_ISREG(st.st_mode)) (void)ZeroFile(old, full);
    ::close(old);
  }
  if (::rename(state_->temp.c_str(), full.c_str()) != 0)
    return Fail(Wrap("failed to write file", SysError("rename", full, errno)));
  state_->placed = true;
  return full;
}

Result<PendingFile> SecureMount::CreatePending() const {
  auto state = std::make_unique<PendingFile::State>();
  state->root = Path;
  state->temp = path::Join(Path, ".vaulton-tmp-XXXXXX");
  state->fd = ::mkostemp(state->temp.data(), O_CLOEXEC);  // 0600
  if (state->fd < 0) return Fail(Wrap("failed to write file", SysError("createtemp", state->temp, errno)));
  return PendingFile(std::move(state));
}

#if defined(__linux__)

Result<SecureMount> MountTmpfs(int sizeMB, const std::string& base, const Announce& announce) {
  VTN_ASSIGN_OR_RETURN(std::string dir, MakePrivateDir(base));
  VTN_TRY(Tell(announce, dir, Kind::kMount));
  std::string options = fmt::format("size={}m,mode=0700", sizeMB);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) != 0) {
    Error e = SysError("mount tmpfs on", dir, errno);
    ::rmdir(dir.c_str());
    return Fail(e);
  }
  SecureMount m;
  m.Path = dir;
  m.unmount = [dir]() { return Erase(dir, Kind::kMount); };
  return m;
}

Result<SecureMount> MountInRamDirectory(int sizeMB, std::span<const std::string> candidates,
                                        const Announce& announce) {
  std::vector<std::string> reasons;
  for (const std::string& base : candidates) {
    struct statfs fs;
    if (::statfs(base.c_str(), &fs) != 0) {
      reasons.push_back(SysError("statfs", base, errno).message);
      continue;
    }
    if (fs.f_type != TMPFS_MAGIC && fs.f_type != RAMFS_MAGIC) {
      reasons.push_back(fmt::format("{}: not a RAM-backed file system", base));
      continue;
    }
    // ramfs has no limit and reports no free blocks.
    uint64_t free_bytes = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
    if (fs.f_type == TMPFS_MAGIC && free_bytes < static_cast<uint64_t>(sizeMB) * kMiB) {
      reasons.push_back(fmt::format("{}: only {} MB free", base, free_bytes / kMiB));
      continue;
    }
    auto dir = MakePrivateDir(base);
    if (!dir) {
      reasons.push_back(dir.error().message);
      continue;
    }
    VTN_TRY(Tell(announce, *dir, Kind::kDirectory));
    SecureMount m;
    m.Path = *dir;
    m.unmount = [d = *dir]() { return Erase(d, Kind::kDirectory); };
    return m;
  }
  std::string joined;
  for (const std::string& r : reasons) joined += (joined.empty() ? "" : "; ") + r;
  return Errorf("no RAM-backed directory with {} MB free ({})", sizeMB, joined);
}

Result<SecureMount> Mount(int sizeMB, const Announce& announce) {
  if (sizeMB <= 0) return Errorf("tmpfs size must be positive, got {} MB", sizeMB);
  std::string runtime = RuntimeDir();
  auto mounted = MountTmpfs(sizeMB, runtime.empty() ? "/tmp" : runtime, announce);
  if (mounted || (mounted.error().errnum != EPERM && mounted.error().errnum != EACCES)) return mounted;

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
