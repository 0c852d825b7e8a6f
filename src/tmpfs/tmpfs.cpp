#include "tmpfs/tmpfs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#if defined(__linux__)
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#endif

#include "base/fs.hpp"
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

// Zeros over a regular file's bytes, in place, through a descriptor of the
// very file that was examined.
Status Overwrite(const fs::Entry& e) {
  VTN_ASSIGN_OR_RETURN(fs::Fd fd, fs::OpenAt(e.parent, e.name, e.shown, O_WRONLY));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", e.shown, errno));
  if (!S_ISREG(st.st_mode) || !fs::SameFile(st, e.st)) return Errorf("open {}: replaced while it was being erased", e.shown);
  static const std::vector<uint8_t> zeros(64 * 1024, 0);
  auto left = static_cast<uint64_t>(st.st_size);
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
    VTN_TRY(io::WriteAll(fd.get(), std::span(zeros).first(n), e.shown));
    left -= n;
  }
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return Fail(SysError("sync", e.shown, errno));
  if (int err = fd.Close(); err != 0) return Fail(SysError("close", e.shown, err));
  return Ok();
}

void Keep(std::optional<Error>& first, Status s) {
  if (!s && !first) first = std::move(s).error();
}

// Zeros every regular file when it is met and removes every entry after its
// contents. Anything made read-only inside the mount is still ours to wipe:
// a folder gets its rights back before it is opened, a file before it is
// written. A failed overwrite still removes the name.
class Eraser : public fs::Remover {
 public:
  Result<fs::Next> Enter(const fs::Entry& e) override {
    if (e.depth == 0 && !e.IsDir()) return Errorf("erase {}: not a folder", e.shown);
    if (e.IsDir() && (e.st.st_mode & 0700) != 0700)
      ::fchmodat(e.parent, e.name.c_str(), 0700, AT_SYMLINK_NOFOLLOW);
    if (e.IsRegular()) {
      if ((e.st.st_mode & S_IWUSR) == 0) ::fchmodat(e.parent, e.name.c_str(), 0600, AT_SYMLINK_NOFOLLOW);
      Keep(first_, Overwrite(e));
    }
    return fs::Next::kDescend;
  }
  Status Finish(Status walked) {
    Keep(first_, std::move(walked));
    if (first_) return Fail(*first_);
    return Ok();
  }

 private:
  std::optional<Error> first_;
};

constexpr fs::WalkOptions kEraseOptions{.on_error = fs::OnError::kContinue};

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
  VTN_ASSIGN_OR_RETURN(fs::Dir d, fs::Dir::Open(dir));
  Eraser eraser;
  return eraser.Finish(fs::Walk(d, eraser, kEraseOptions));
}

Status EraseTree(const std::string& dir) {
  Eraser eraser;
  return eraser.Finish(fs::WalkPath(dir, eraser, kEraseOptions));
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
  if (kind != Kind::kMount) return EraseTree(dir);
  std::optional<Error> first;
  Keep(first, EraseContents(dir));
#if defined(__linux__)
  if (::umount2(dir.c_str(), UMOUNT_NOFOLLOW) != 0) {
    int e = errno;
    // Busy (a file still open somewhere): detach now; the kernel frees it
    // when the last user lets go.
    if (::umount2(dir.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) Keep(first, Fail(SysError("unmount", dir, e)));
  }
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
