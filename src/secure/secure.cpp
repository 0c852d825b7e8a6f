#include "secure/secure.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gcrypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/gcrypt_init.hpp"
#include "base/io.hpp"
#include "base/path.hpp"
#include "base/random.hpp"
#include "memzero/memzero.hpp"
#include "secure/internal.hpp"

namespace vaulton::secure {
namespace {

using memzero::SecretBytes;

constexpr size_t kKeySize = 32;
constexpr size_t kCounterSize = 16;

// An open descriptor that is closed on every way out; Close() reports the
// failure of the one close that counts.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }
  [[nodiscard]] Status Close(const std::string& path) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(SysError("close", path, errno));
    return Ok();
  }

 private:
  int fd_;
};

Error nonRegular(const std::string& path) {
  return Error{fmt::format("refusing to securely delete non-regular file: {}", path)};
}

// Opens the file named by `path` itself, never a link's target, and never
// blocks on a pipe; `size` gets the opened file's size. Anything but a
// regular file is refused, so no device is ever overwritten.
Result<int> openForDeletion(const std::string& path, int mode, uint64_t* size) {
  int fd = ::open(path.c_str(), mode | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(Wrap("failed to open file for secure deletion", SysError("open", path, errno)));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int saved = errno;
    ::close(fd);
    return Fail(Wrap("failed to stat file", SysError("stat", path, saved)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(nonRegular(path));
  }
  *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

Status seekStart(int fd, const std::string& path) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return Fail(SysError("seek", path, errno));
  return Ok();
}

Status writeAll(int fd, const uint8_t* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    if (w == 0) return Errorf("write {}: short write", path);
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

Status sync(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return Fail(SysError("sync", path, errno));
  return Ok();
}

Status removePath(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(SysError("remove", path, errno));
  return Ok();
}

// Depth first, entries in byte order of their names; links are left alone
// and never followed.
Status deleteFilesIn(const std::string& dir) {
  VTN_ASSIGN_OR_RETURN(std::vector<std::string> names, io::ReadSortedNames(dir));
  for (const std::string& name : names) {
    const std::string entry = path::Join(dir, name);
    struct stat st;
    if (::lstat(entry.c_str(), &st) != 0) {
      return Fail(Wrap(fmt::format("failed to lstat {}", entry), SysError("lstat", entry, errno)));
    }
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      VTN_TRY(deleteFilesIn(entry));
      continue;
    }
    if (auto s = DeleteFile(entry); !s) {
      return Fail(Wrap(fmt::format("failed to securely delete {}", entry), s.error()));
    }
  }
  return Ok();
}

// Removes a tree without following links; a path that is already gone is fine.
Status removeAll(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(SysError("lstat", p, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Fail(SysError("remove", p, errno));
    return Ok();
  }
  VTN_ASSIGN_OR_RETURN(std::vector<std::string> names, io::ReadSortedNames(p));
  for (const std::string& name : names) VTN_TRY(removeAll(path::Join(p, name)));
  if (::rmdir(p.c_str()) != 0 && errno != ENOENT) return Fail(SysError("remove", p, errno));
  return Ok();
}

// A libgcrypt AES-256-CTR handle, released (and its key schedule wiped by the
// library) on every way out.
class CtrCipher {
 public:
  CtrCipher() = default;
  ~CtrCipher() {
    if (h_ != nullptr) gcry_cipher_close(h_);
  }
  CtrCipher(const CtrCipher&) = delete;
  CtrCipher& operator=(const CtrCipher&) = delete;

  [[nodiscard]] Status Init(const SecretBytes& key, const SecretBytes& counter) {
    VTN_TRY(gcrypt::EnsureInitialized());
    if (gcry_error_t e = gcry_cipher_open(&h_, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_CTR, 0)) {
      h_ = nullptr;
      return Fail(gcrypt::ToError(e));
    }
    if (gcry_error_t e = gcry_cipher_setkey(h_, key.data(), key.size())) return Fail(gcrypt::ToError(e));
    if (gcry_error_t e = gcry_cipher_setctr(h_, counter.data(), counter.size())) return Fail(gcrypt::ToError(e));
    return Ok();
  }
  // XORs the next bytes of the keystream into `data`.
  [[nodiscard]] Status Apply(uint8_t* data, size_t n) {
    if (gcry_error_t e = gcry_cipher_encrypt(h_, data, n, nullptr, 0)) return Fail(gcrypt::ToError(e));
    return Ok();
  }

 private:
  gcry_cipher_hd_t h_ = nullptr;
};

}  // namespace

Status overwriteWith(int fd, uint64_t size, uint8_t value, const std::string& path) {
  VTN_TRY(seekStart(fd, path));
  std::vector<uint8_t> buf(kChunkSize, value);
  while (size > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, kChunkSize));
    VTN_TRY(writeAll(fd, buf.data(), n, path));
    size -= n;
  }
  return Ok();
}

Status overwriteWithRandom(int fd, uint64_t size, const std::string& path) {
  VTN_TRY(seekStart(fd, path));
  std::vector<uint8_t> buf(kChunkSize);
  while (size > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, kChunkSize));
    VTN_TRY(random::Fill(std::span<uint8_t>(buf.data(), n)));
    VTN_TRY(writeAll(fd, buf.data(), n, path));
    size -= n;
  }
  return Ok();
}

Status secureDeleteHDD(const std::string& path) {
  uint64_t size = 0;
  VTN_ASSIGN_OR_RETURN(int fd, openForDeletion(path, O_WRONLY, &size));
  File file(fd);

  if (auto s = overwriteWith(fd, size, 0x00, path); !s) return Fail(Wrap("failed to overwrite with zeros", s.error()));
  if (auto s = sync(fd, path); !s) return Fail(Wrap("failed to sync after zeros pass", s.error()));
  if (auto s = overwriteWith(fd, size, 0xFF, path); !s) return Fail(Wrap("failed to overwrite with ones", s.error()));
  if (auto s = sync(fd, path); !s) return Fail(Wrap("failed to sync after ones pass", s.error()));
  if (auto s = overwriteWithRandom(fd, size, path); !s) {
    return Fail(Wrap("failed to overwrite with random data", s.error()));
  }
  if (auto s = sync(fd, path); !s) return Fail(Wrap("failed to sync after random pass", s.error()));
  if (auto s = file.Close(path); !s) return Fail(Wrap("failed to close file", s.error()));
  return removePath(path);
}

Status secureDeleteSSD(const std::string& path) {
  uint64_t size = 0;
  VTN_ASSIGN_OR_RETURN(int fd, openForDeletion(path, O_RDWR, &size));
  File file(fd);

  // Key, counter block and chunk buffer wipe themselves on every way out.
  SecretBytes key(kKeySize);
  if (auto s = random::Fill(key); !s) return Fail(Wrap("failed to generate random key", s.error()));
  SecretBytes counter(kCounterSize);
  if (auto s = random::Fill(counter); !s) return Fail(Wrap("failed to generate random IV", s.error()));
  CtrCipher cipher;
  if (auto s = cipher.Init(key, counter); !s) return Fail(Wrap("failed to create cipher", s.error()));
  if (auto s = seekStart(fd, path); !s) return Fail(Wrap("failed to seek to start", s.error()));

  SecretBytes buf(kChunkSize);
  uint64_t remaining = size;
  while (remaining > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, kChunkSize));
    auto got = io::ReadFull(fd, std::span<uint8_t>(buf.data(), want), path);
    if (!got) return Fail(Wrap("failed to read chunk for re-encryption", got.error()));
    // The file may have shrunk since its size was taken: a short last chunk
    // is fine, no chunk at all is not.
    if (*got == 0) {
      return Fail(Wrap("failed to read chunk for re-encryption",
                       Error{fmt::format("read {}: unexpected end of file", path), Code::kEndOfInput}));
    }
    const size_t n = *got;
    if (auto s = cipher.Apply(buf.data(), n); !s) return Fail(Wrap("failed to re-encrypt chunk", s.error()));
    if (::lseek(fd, -static_cast<off_t>(n), SEEK_CUR) < 0) {
      return Fail(Wrap("failed to seek for re-encryption", SysError("seek", path, errno)));
    }
    if (auto s = writeAll(fd, buf.data(), n, path); !s) {
      return Fail(Wrap("failed to write re-encrypted chunk", s.error()));
    }
    remaining -= n;
  }
  if (auto s = sync(fd, path); !s) return Fail(Wrap("failed to sync re-encrypted data", s.error()));
  if (auto s = file.Close(path); !s) return Fail(Wrap("failed to close file", s.error()));
  return removePath(path);
}

Status DeleteFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(Wrap("failed to stat file", SysError("lstat", path, errno)));
  if (S_ISLNK(st.st_mode)) return removePath(path);
  if (S_ISDIR(st.st_mode)) return Errorf("cannot use DeleteFile on directory: use DeleteFolder instead");
  if (!S_ISREG(st.st_mode)) return Fail(nonRegular(path));
  auto rotational = IsRotational(path);
  if (rotational && *rotational) return secureDeleteHDD(path);
  return secureDeleteSSD(path);
}

Status DeleteFolder(const std::string& path) {
  // Without the trailing separators, so that "link/" is examined as the link
  // it names rather than as the folder it points to.
  const std::string folder = path::Clean(path);
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) {
    return Fail(Wrap("failed to stat folder", SysError("lstat", path, errno)));
  }
  if (S_ISLNK(st.st_mode)) return Errorf("cannot use DeleteFolder on symlink: {}", path);
  if (!S_ISDIR(st.st_mode)) return Errorf("path is not a directory: {}", path);
  VTN_TRY(deleteFilesIn(folder));
  return removeAll(folder);
}

}  // namespace vaulton::secure
