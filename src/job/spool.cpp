/*
 * Keeps a stream of bytes in a temporary file without a name and reads it back. Create comes
 * first, as it opens the descriptor the other calls share; Append writes at the file position and
 * adds to size_, which bounds what the sources from From read.
 */
#include "job/spool.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/io.hpp"
#include "base/name.hpp"
#include "base/path.hpp"

namespace vaulton::job {

namespace {

constexpr std::string_view kSpoolFailed = "failed to spool ciphertext";

}  // namespace

Status Spool::Create() {
  const char* env = std::getenv("TMPDIR");
  dir_ = env != nullptr && *env != '\0' ? env : "/tmp";
  // With O_TMPFILE, O_EXCL also bars linking the file to a name later.
  if (auto unnamed = fs::OpenSystemPath(dir_, O_TMPFILE | O_EXCL | O_RDWR, 0600)) {
    fd_ = std::move(*unnamed);
  } else {
    // Where the file system has no unnamed files: an exclusive named one,
    // unlinked at once.
    std::string pattern = path::Join(dir_, ".vaulton-spool-XXXXXX");
    auto named = fs::CreateTemp(pattern);
    if (!named) return Fail(Wrap(kSpoolFailed, SysError("open", dir_, named.error().errnum)));
    fd_ = std::move(*named);
    (void)fs::RemoveAt(AT_FDCWD, pattern, pattern);
  }
  struct statvfs vfs;
  if (need_ && ::fstatvfs(fd_.get(), &vfs) == 0) {
    const uint64_t room = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (room < *need_) {
      return Errorf("{}: TMPDIR ({}) needs {} bytes free, {} available", kSpoolFailed, Name(dir_), *need_, room);
    }
  }
  return Ok();
}

Status Spool::Append(std::span<const uint8_t> data) {
  if (auto st = io::WriteAll(fd_.get(), data, dir_); !st) {
    // The position includes what a failed write still stored: 20 of 50 bytes written after 100
    // gives 120, while size_ stays 100.
    const off_t at = ::lseek(fd_.get(), 0, SEEK_CUR);
    const uint64_t written = at >= 0 ? static_cast<uint64_t>(at) : size_;
    return Errorf("{}: {} after {} bytes", kSpoolFailed, st.error().message, written);
  }
  size_ += data.size();
  return Ok();
}

container::ByteSource Spool::From(uint64_t offset) {
  // The source points into this Spool, which must outlive it; pread leaves Append's file position
  // alone.
  return [this, offset](std::span<uint8_t> out) mutable -> Result<size_t> {
    // Needs offset <= size_, as the subtraction is unsigned: size_ 100, offset 90 and a 64-byte
    // buffer give 10.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - offset));
    if (want == 0) return size_t{0};
    for (;;) {
      ssize_t n = ::pread(fd_.get(), out.data(), want, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Wrap(kSpoolFailed, SysError("read", dir_, errno)));
      if (n == 0) return Errorf("{}: read {}: the spool ended early", kSpoolFailed, Name(dir_));
      offset += static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    }
  };
}

}  // namespace vaulton::job
