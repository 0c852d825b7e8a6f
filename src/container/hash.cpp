// The hash registry: 18 names bound to libgcrypt's standard algorithms, 3
// names bound to constructors of their own (BLAKE3, written here, and the two
// Tiger paddings), and the list of weak names.
#include <fcntl.h>
#include <gcrypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/gcrypt_init.hpp"
#include "base/name.hpp"
#include "container/blake3.hpp"
#include "container/container.hpp"

namespace vaulton::container {
namespace {

// Files are streamed through the hash in reads of this size.
constexpr size_t kReadSize = 32 * 1024;

struct Named {
  std::string_view name;
  int algo;
};

// Names usable when libgcrypt provides the algorithm. The BLAKE2 lengths are
// BLAKE2's digest-length parameter, not a cut of a longer digest.
constexpr std::array<Named, 18> kStandard = {{
    {"md4", GCRY_MD_MD4},
    {"md5", GCRY_MD_MD5},
    {"sha1", GCRY_MD_SHA1},
    {"sha224", GCRY_MD_SHA224},
    {"sha256", GCRY_MD_SHA256},
    {"sha384", GCRY_MD_SHA384},
    {"sha512", GCRY_MD_SHA512},
    {"sha512-224", GCRY_MD_SHA512_224},
    {"sha512-256", GCRY_MD_SHA512_256},
    {"sha3-224", GCRY_MD_SHA3_224},
    {"sha3-256", GCRY_MD_SHA3_256},
    {"sha3-384", GCRY_MD_SHA3_384},
    {"sha3-512", GCRY_MD_SHA3_512},
    {"blake2s256", GCRY_MD_BLAKE2S_256},
    {"blake2b256", GCRY_MD_BLAKE2B_256},
    {"blake2b384", GCRY_MD_BLAKE2B_384},
    {"blake2b512", GCRY_MD_BLAKE2B_512},
    {"ripemd160", GCRY_MD_RMD160},
}};

constexpr std::array<std::string_view, 3> kWeak = {"md4", "md5", "sha1"};

struct MdCloser {
  void operator()(gcry_md_hd_t h) const { gcry_md_close(h); }
};
using MdHandle = std::unique_ptr<std::remove_pointer_t<gcry_md_hd_t>, MdCloser>;

// One hashing state: a libgcrypt digest or our BLAKE3.
class HashState {
 public:
  static Result<HashState> Library(int algo) {
    VTN_TRY(gcrypt::EnsureInitialized());
    gcry_md_hd_t h = nullptr;
    if (gcry_error_t e = gcry_md_open(&h, algo, 0)) return Fail(gcrypt::ToError(e));
    HashState s;
    s.md_.reset(h);
    s.algo_ = algo;
    return s;
  }
  static Result<HashState> Blake3() {
    HashState s;
    s.blake3_.emplace();
    return s;
  }

  void Update(std::span<const uint8_t> data) {
    if (blake3_) {
      blake3_->Update(data);
    } else {
      gcry_md_write(md_.get(), data.data(), data.size());
    }
  }

  std::string HexDigest() {
    std::span<const uint8_t> digest;
    std::array<uint8_t, blake3::kOutLen> b3;
    if (blake3_) {
      b3 = blake3_->Finalize();
      digest = b3;
    } else {
      digest = {gcry_md_read(md_.get(), algo_), gcry_md_get_algo_dlen(algo_)};
    }
    std::string hex;
    hex.reserve(digest.size() * 2);
    for (uint8_t b : digest) {
      static constexpr char kDigits[] = "0123456789abcdef";
      hex.push_back(kDigits[b >> 4]);
      hex.push_back(kDigits[b & 15]);
    }
    return hex;
  }

 private:
  HashState() = default;
  MdHandle md_;
  int algo_ = 0;
  std::optional<blake3::Hasher> blake3_;
};

struct Constructor {
  std::string_view name;
  Result<HashState> (*make)();
};

// Tiger and Tiger2 differ only in the first padding byte: 0x01 and 0x80.
// (libgcrypt's plain GCRY_MD_TIGER is a byte-swapped variant and not used.)
constexpr std::array<Constructor, 3> kConstructors = {{
    {"blake3", [] { return HashState::Blake3(); }},
    {"tiger", [] { return HashState::Library(GCRY_MD_TIGER1); }},
    {"tiger2", [] { return HashState::Library(GCRY_MD_TIGER2); }},
}};

bool usable(int algo) { return gcrypt::EnsureInitialized() && gcry_md_test_algo(algo) == 0; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<HashState> newState(const std::string& name) {
  for (const Constructor& c : kConstructors) {
    if (c.name == name) return c.make();
  }
  for (const Named& n : kStandard) {
    if (n.name != name) continue;
    if (!usable(n.algo)) return Errorf("hash algorithm {} is not available", Name(name));
    return HashState::Library(n.algo);
  }
  return Errorf("unsupported hash algorithm: {}", Name(name));
}

// Streams what `fd` gives until its end through the state.
Result<std::string> streamDigest(HashState& state, int fd, const std::string& shown) {
  std::vector<uint8_t> buf(kReadSize);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap("failed to read file", SysError("read", shown, errno)));
    }
    if (n == 0) break;
    state.Update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
  }
  return state.HexDigest();
}

}  // namespace

Result<std::string> HashFile(const std::string& path, std::string_view algorithm) {
  auto named = fs::Lstat(path);
  if (!named) return Fail(Wrap("failed to access file", named.error()));
  if (S_ISLNK(named->st_mode)) return Errorf("refusing to hash symbolic link: {} (resolve it first)", Name(path));

  VTN_ASSIGN_OR_RETURN(HashState state, newState(lower(algorithm)));

  // Non-blocking, so that a pipe put in the file's place cannot hang the
  // open; a link put there is refused.
  auto opened = fs::OpenAt(AT_FDCWD, path, path, O_RDONLY);
  if (!opened) return Fail(Wrap("failed to open file", opened.error()));
  const int fd = opened->get();
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(Wrap("failed to stat file", SysError("stat", path, errno)));
  if (!S_ISREG(st.st_mode)) return Errorf("refusing to hash non-regular file: {}", Name(path));

  return streamDigest(state, fd, path);
}

Result<std::string> HashDescriptor(int fd, std::string_view algorithm, const std::string& shown) {
  VTN_ASSIGN_OR_RETURN(HashState state, newState(lower(algorithm)));
  return streamDigest(state, fd, shown);
}

Result<std::string> HashBytes(std::span<const uint8_t> data, std::string_view algorithm) {
  VTN_ASSIGN_OR_RETURN(HashState state, newState(lower(algorithm)));
  state.Update(data);
  return state.HexDigest();
}

std::vector<std::string> GetAvailableHashes() {
  std::vector<std::string> names;
  for (const Named& n : kStandard) {
    if (usable(n.algo)) names.emplace_back(n.name);
  }
  for (const Constructor& c : kConstructors) names.emplace_back(c.name);
  std::sort(names.begin(), names.end());
  return names;
}

bool IsWeakHash(std::string_view name) {
  const std::string l = lower(name);
  return std::find(kWeak.begin(), kWeak.end(), l) != kWeak.end();
}

}  // namespace vaulton::container
