#include "secure/secure.hpp"

#include <fcntl.h>
#include <gcrypt.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/gcrypt_init.hpp"
#include "base/io.hpp"
#include "base/name.hpp"
#include "base/path.hpp"
#include "base/random.hpp"
#include "memzero/memzero.hpp"
#include "secure/internal.hpp"

namespace vaulton::secure {
namespace {

using memzero::SecretBytes;

constexpr size_t kKeySize = 32;
constexpr size_t kCounterSize = 16;

Error nonRegular(const std::string& path) {
  return Error{fmt::format("refusing to securely delete non-regular file: {}", Name(path))};
}

}  // namespace

Result<fs::Fd> openForDeletion(int dirfd, const std::string& name, const std::string& shown, int mode,
                               struct stat* st) {
  auto fd = fs::OpenAt(dirfd, name, shown, mode);
  if (!fd) return Fail(Wrap("failed to open file for secure deletion", fd.error()));
  if (::fstat(fd->get(), st) != 0) return Fail(Wrap("failed to stat file", SysError("stat", shown, errno)));
  if (!S_ISREG(st->st_mode)) return Fail(nonRegular(shown));
  return fd;
}

namespace {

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
    if (w == 0) return Errorf("write {}: short write", Name(path));
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

Status sync(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return Fail(SysError("sync", path, errno));
  return Ok();
}

}  // namespace

Status closeFile(fs::Fd& fd, const std::string& path) {
  if (int e = fd.Close(); e != 0) return Fail(Wrap("failed to close file", SysError("close", path, e)));
  return Ok();
}

Status removeAt(int dirfd, const std::string& name, const std::string& shown) {
  return fs::RemoveAt(dirfd, name, shown);
}

namespace {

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

Status overwriteHDD(int fd, uint64_t size, const std::string& path) {
  if (auto s = overwriteWith(fd, size, 0x00, path); !s) return Fail(Wrap("failed to overwrite with zeros", s.error()));
  if (auto s = sync(fd, path); !s) return Fail(Wrap("failed to sync after zeros pass", s.error()));
  if (auto s = overwriteWith(fd, size, 0xFF, path); !s) return Fail(Wrap("failed to overwrite with ones", s.error()));
  if (auto s = sync(fd, path); !s) return Fail(Wrap("failed to sync after ones pass", s.error()));
  if (auto s = overwriteWithRandom(fd, size, path); !s) {
    return Fail(Wrap("failed to overwrite with random data", s.error()));
  }
  if (auto s = sync(fd, path); !s) return Fail(Wrap("failed to sync after random pass", s.error()));
  return Ok();
}

Status overwriteSSD(int fd, uint64_t size, const std::string& path) {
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
                       Error{fmt::format("read {}: unexpected end of file", Name(path)), Code::kEndOfInput}));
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
  return Ok();
}

namespace {

enum class Method { kHDD, kSSD };

// Rotating disks get the overwriting passes; everything else, also a disk
// that cannot be asked, the re-encryption.
Method methodFor(dev_t dev) {
  auto rotational = isRotationalDevice("/sys", major(dev), minor(dev));
  return rotational && *rotational ? Method::kHDD : Method::kSSD;
}

// Opens `name` in `dirfd` and overwrites it by `method`, then closes it. The
// opened file must be `expected` and be named by no other hard link;
// `other_links` then says whether that stopped the overwrite (the file is
// left as it is).
Status overwriteAt(int dirfd, const std::string& name, const std::string& shown, Method method,
                   const struct stat& expected, bool& other_links) {
  struct stat st;
  VTN_ASSIGN_OR_RETURN(fs::Fd fd, openForDeletion(dirfd, name, shown, method == Method::kHDD ? O_WRONLY : O_RDWR, &st));
  if (!fs::SameFile(st, expected)) return Errorf("{}: replaced before it could be overwritten", Name(shown));
  if (st.st_nlink > 1) {
    other_links = true;
    return Ok();
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  VTN_TRY(method == Method::kHDD ? overwriteHDD(fd.get(), size, shown) : overwriteSSD(fd.get(), size, shown));
  return closeFile(fd, shown);
}

std::string notOverwritten(const std::string& shown) {
  return fmt::format("{}: removed without overwriting (other hard links keep its contents)", Name(shown));
}

// One pass over a tree (or a single file): each regular file is overwritten
// when it is met, and everything is removed after its contents, every step
// through the descriptor of the entry's folder. Links are removed, never
// followed; FIFOs, sockets and devices hold nothing to overwrite and are
// only removed. A file that other hard links also name is removed without
// being overwritten: its contents belong to those names too.
class Shredder : public fs::Remover {
 public:
  explicit Shredder(bool single) : single_(single) {}

  Result<fs::Next> Enter(const fs::Entry& e) override {
    if (e.depth == 0) VTN_TRY(CheckStart(e));
    // Nothing behind a mount point is overwritten (a file bind-mounted over
    // another is its source's contents).
    VTN_TRY(fs::RefuseMountRoot(e));
    if (!e.IsRegular()) return fs::Next::kDescend;
    bool other_links = e.st.st_nlink > 1;
    Status s = other_links ? Ok() : overwriteAt(e.parent, e.name, e.shown, methodFor(e.st.st_dev), e.st, other_links);
    if (!s) {
      if (e.depth == 0) return Fail(s.error());
      return Fail(Wrap(fmt::format("failed to securely delete {}", Name(e.shown)), s.error()));
    }
    // Two names of one file inside the tree: the first goes without
    // overwriting, the last is overwritten, and then nothing is left unsaid.
    const std::pair<dev_t, ino_t> id{e.st.st_dev, e.st.st_ino};
    if (other_links) {
      spared_.emplace(id, notOverwritten(e.shown));
    } else {
      spared_.erase(id);
    }
    return fs::Next::kDescend;
  }

  Outcome Take() {
    Outcome out;
    for (auto& [id, note] : spared_) out.notOverwritten.push_back(std::move(note));
    std::sort(out.notOverwritten.begin(), out.notOverwritten.end());
    return out;
  }

 private:
  Status CheckStart(const fs::Entry& e) const {
    if (single_) {
      if (e.IsDir()) return Errorf("cannot use DeleteFile on directory: use DeleteFolder instead");
      if (!e.IsRegular() && !e.IsLink()) return Fail(nonRegular(e.shown));
    } else {
      if (e.IsLink()) return Errorf("cannot use DeleteFolder on symlink: {}", Name(e.shown));
      if (!e.IsDir()) return Errorf("path is not a directory: {}", Name(e.shown));
    }
    return Ok();
  }

  bool single_;
  std::map<std::pair<dev_t, ino_t>, std::string> spared_;  // files left with their contents, by identity
};

// Finds the first mount root of a tree, without entering it. Other failures
// are the deletion's own to meet, in their order.
class MountFinder : public fs::Visitor {
 public:
  Result<fs::Next> Enter(const fs::Entry& e) override {
    if (auto s = fs::RefuseMountRoot(e); !s) {
      found_ = s;
      return fs::Next::kStop;
    }
    return fs::Next::kDescend;
  }
  Status Found() const { return found_; }

 private:
  Status found_;
};

}  // namespace

Result<Outcome> DeleteFile(const std::string& path) {
  if (auto st = fs::Lstat(path); !st) return Fail(Wrap("failed to stat file", st.error()));
  Shredder shredder(/*single=*/true);
  VTN_TRY(fs::WalkPath(path, shredder));
  return shredder.Take();
}

Result<Outcome> DeleteFileAt(const fs::Dir& folder, const std::string& name, const std::string& shown,
                             const struct stat& expected) {
  const Method method = methodFor(expected.st_dev);
  struct stat st;
  VTN_ASSIGN_OR_RETURN(fs::Fd fd, openForDeletion(folder.fd(), name, shown, method == Method::kHDD ? O_WRONLY : O_RDWR, &st));
  if (!fs::SameFile(st, expected)) return Errorf("{}: replaced before it could be overwritten", Name(shown));
  // A file bind-mounted over this name holds another file's contents.
  if (fs::MountRootIn(fd.get(), folder.fd())) return Errorf("{}: is a mount point (not removed)", Name(shown));
  Outcome out;
  if (st.st_nlink > 1) {
    out.notOverwritten.push_back(notOverwritten(shown));
  } else {
    const auto size = static_cast<uint64_t>(st.st_size);
    VTN_TRY(method == Method::kHDD ? overwriteHDD(fd.get(), size, shown) : overwriteSSD(fd.get(), size, shown));
    VTN_TRY(closeFile(fd, shown));
  }
  VTN_TRY(removeAt(folder.fd(), name, shown));
  return out;
}

Result<Outcome> DeleteFolder(const std::string& path) {
  // Without the trailing separators, so that "link/" is examined as the link
  // it names rather than as the folder it points to.
  const std::string folder = path::Clean(path);
  auto st = fs::StatAt(AT_FDCWD, folder, path);
  if (!st) return Fail(Wrap("failed to stat folder", st.error()));
  if (S_ISLNK(st->st_mode)) return Errorf("cannot use DeleteFolder on symlink: {}", Name(path));
  if (!S_ISDIR(st->st_mode)) return Errorf("path is not a directory: {}", Name(path));
  // A mount point anywhere inside refuses the whole deletion before anything
  // is overwritten.
  MountFinder finder;
  (void)fs::WalkPath(folder, finder, {.sorted = true, .on_error = fs::OnError::kContinue});
  VTN_TRY(finder.Found());
  Shredder shredder(/*single=*/false);
  VTN_TRY(fs::WalkPath(folder, shredder, {.sorted = true}));
  return shredder.Take();
}

Result<Outcome> DeleteContents(const fs::Dir& dir, const std::function<bool(const fs::Entry&)>& take) {
  MountFinder finder;
  (void)fs::Walk(dir, finder, {.sorted = true, .on_error = fs::OnError::kContinue});
  VTN_TRY(finder.Found());
  Shredder shredder(/*single=*/false);
  fs::Only only(shredder, take);
  VTN_TRY(fs::Walk(dir, only, {.sorted = true}));
  Outcome out = shredder.Take();
  out.left = only.Left();
  return out;
}

}  // namespace vaulton::secure
