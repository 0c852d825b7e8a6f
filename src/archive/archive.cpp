#include "archive/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/path.hpp"

namespace vaulton::archive {
namespace {

// Size of the buffer that file data passes through, both ways.
constexpr size_t kChunk = 256 * 1024;

// A file descriptor closed on every way out; Close() reports the close itself.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now; the errno of a failed close(2), or 0.
  int Close() {
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  void Reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int fd_;
};

// libarchive converts names between the character set of the current locale
// and the UTF-8 of PAX records. The program runs in the C locale, where any
// byte above 0x7F counts as untranslatable and every such name would go out
// as raw bytes under a "hdrcharset=BINARY" record that common tar tools warn
// about. A UTF-8 character type for this thread alone, while the archive is
// open, keeps UTF-8 names standard; other names still travel byte for byte.
class Utf8Names {
 public:
  Utf8Names() : loc_(newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{})) {
    if (loc_ != locale_t{}) prev_ = uselocale(loc_);
  }
  ~Utf8Names() {
    if (loc_ != locale_t{}) {
      uselocale(prev_);
      freelocale(loc_);
    }
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t loc_;
  locale_t prev_ = locale_t{};
};

struct WriteFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct ReadFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using Writer = std::unique_ptr<struct archive, WriteFree>;
using Reader = std::unique_ptr<struct archive, ReadFree>;
using Entry = std::unique_ptr<archive_entry, EntryFree>;

// The error of the last libarchive call on `a`, or the error of our own
// callback when that is what made it fail.
Error ArchiveError(struct archive* a, const std::optional<Error>& callback_error) {
  if (callback_error) return *callback_error;
  const char* s = archive_error_string(a);
  return Error{s != nullptr ? s : "unknown archive error"};
}

// ---------------------------------------------------------------- writing

struct WriteContext {
  const Sink* sink = nullptr;
  std::optional<Error> error;
  bool abandoned = false;  // after a failure: what libarchive still flushes goes nowhere
};

la_ssize_t WriteCallback(struct archive*, void* client, const void* buffer, size_t length) {
  auto* ctx = static_cast<WriteContext*>(client);
  if (ctx->abandoned) return static_cast<la_ssize_t>(length);
  Status s = (*ctx->sink)({static_cast<const uint8_t*>(buffer), length});
  if (!s) {
    ctx->error = std::move(s).error();
    return -1;
  }
  return static_cast<la_ssize_t>(length);
}

// Writes every entry it meets into the archive, named by its path within the
// walk (the folder's own name first). Each file is read through the
// descriptor of its folder, so nothing below the folder is looked up by path.
class Packer : public fs::Visitor {
 public:
  explicit Packer(const Sink& sink) { ctx_.sink = &sink; }

  [[nodiscard]] Status Open(bool compress) {
    a_.reset(archive_write_new());
    if (!a_) return Errorf("failed to create tar writer: out of memory");
    if (compress) {
      // The default level; "!timestamp" leaves the header's time at 0, and
      // no name is ever set.
      if (archive_write_add_filter_gzip(a_.get()) != ARCHIVE_OK ||
          archive_write_set_filter_option(a_.get(), "gzip", "timestamp", nullptr) != ARCHIVE_OK)
        return Fail(Wrap("failed to create gzip writer", ArchiveError(a_.get(), {})));
    }
    if (archive_write_set_format_pax_restricted(a_.get()) != ARCHIVE_OK ||
        // The archive ends right after its two end blocks, not padded to a
        // whole 10 KiB record.
        archive_write_set_bytes_in_last_block(a_.get(), 1) != ARCHIVE_OK ||
        archive_write_open2(a_.get(), &ctx_, nullptr, WriteCallback, nullptr, nullptr) != ARCHIVE_OK)
      return Fail(Wrap("failed to create tar writer", ArchiveError(a_.get(), ctx_.error)));
    return Ok();
  }

  // Adds the entry; a folder's contents follow it.
  Result<fs::Next> Enter(const fs::Entry& e) override {
    if (e.IsLink()) return fs::Next::kSkip;  // never archived, nor followed
    if (e.IsRegular()) {
      VTN_TRY(AddFile(e));
    } else if (S_ISSOCK(e.st.st_mode)) {
      return Errorf("failed to create header for {}: sockets cannot be archived", e.shown);
    } else {
      VTN_ASSIGN_OR_RETURN(Entry h, Header(e.shown, e.st, e.rel));
      VTN_TRY(WriteHeader(e.shown, h.get()));
    }
    return fs::Next::kDescend;
  }

  [[nodiscard]] Status Close() {
    if (archive_write_close(a_.get()) != ARCHIVE_OK)
      return Fail(Wrap("failed to close tar writer", ArchiveError(a_.get(), ctx_.error)));
    return Ok();
  }

  // Nothing more reaches the sink; the writer is still closed normally when
  // freed, so that its compressor releases what it holds.
  void Abandon() { ctx_.abandoned = true; }

 private:
  [[nodiscard]] Status AddFile(const fs::Entry& e) {
    const std::string& p = e.shown;
    // O_NONBLOCK (in OpenAt): should a FIFO have taken the file's place, open must not hang.
    auto opened = fs::OpenAt(e.parent, e.name, p, O_RDONLY);
    if (!opened) return Fail(Wrap(fmt::format("failed to open file {}", p), opened.error()));
    fs::Fd& fd = *opened;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
      return Fail(Wrap(fmt::format("failed to stat file {}", p), SysError("stat", p, errno)));
    if (!S_ISREG(st.st_mode)) return Errorf("failed to open file {}: not a regular file any more", p);
    if (!fs::SameFile(st, e.st)) return Errorf("failed to open file {}: replaced while it was being archived", p);
    VTN_ASSIGN_OR_RETURN(Entry h, Header(p, st, e.rel));
    VTN_TRY(WriteHeader(p, h.get()));

    // Exactly the size in the header: a file that changes size while it is
    // read would otherwise be cut short or padded with zeros in silence.
    auto fail = [&](const Error& cause) { return Fail(Wrap(fmt::format("failed to write file {}", p), cause)); };
    if (buf_.empty()) buf_.resize(kChunk);
    auto remaining = static_cast<uint64_t>(st.st_size);
    while (remaining > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, buf_.size()));
      ssize_t n = ::read(fd.get(), buf_.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(SysError("read", p, errno));
      if (n == 0) return fail(Error{"file shrank while it was being archived"});
      if (archive_write_data(a_.get(), buf_.data(), static_cast<size_t>(n)) != n)
        return fail(ArchiveError(a_.get(), ctx_.error));
      remaining -= static_cast<uint64_t>(n);
    }
    ssize_t extra;
    do {
      extra = ::read(fd.get(), buf_.data(), 1);
    } while (extra < 0 && errno == EINTR);
    if (extra > 0) return fail(Error{"file grew while it was being archived"});
    if (int err = fd.Close(); err != 0)
      return Fail(Wrap(fmt::format("failed to close file {}", p), SysError("close", p, err)));
    return Ok();
  }

  [[nodiscard]] Result<Entry> Header(const std::string& p, const struct stat& st, const std::string& name) {
    Entry e(archive_entry_new());
    if (!e) return Errorf("failed to create header for {}: out of memory", p);
    archive_entry_copy_stat(e.get(), &st);
    // Type, permission bits, modification time, size and owner numbers;
    // nothing else of the file's information travels.
    archive_entry_unset_atime(e.get());
    archive_entry_unset_ctime(e.get());
    archive_entry_unset_birthtime(e.get());
    if (!S_ISREG(st.st_mode)) archive_entry_set_size(e.get(), 0);
    archive_entry_copy_pathname(e.get(), name.c_str());
    return e;
  }

  [[nodiscard]] Status WriteHeader(const std::string& p, archive_entry* e) {
    // A warning still writes the header (a name stored byte for byte).
    if (archive_write_header(a_.get(), e) < ARCHIVE_WARN)
      return Fail(Wrap(fmt::format("failed to write header for {}", p), ArchiveError(a_.get(), ctx_.error)));
    return Ok();
  }

  WriteContext ctx_;
  Writer a_;
  SecretBytes buf_;
};

// ---------------------------------------------------------------- reading

struct ReadContext {
  const Source* source = nullptr;
  std::optional<Error> error;
};

la_ssize_t ReadCallback(struct archive*, void* client, const void** buffer) {
  auto* ctx = static_cast<ReadContext*>(client);
  auto chunk = (*ctx->source)();
  if (!chunk) {
    ctx->error = std::move(chunk).error();
    return -1;
  }
  *buffer = chunk->data();
  return static_cast<la_ssize_t>(chunk->size());
}

// Opens a reader on `source` that accepts a bare stream or one gzip member.
Reader OpenReader(ReadContext& ctx, bool tar, int* rc) {
  Reader a(archive_read_new());
  if (!a) {
    *rc = ARCHIVE_FATAL;
    return a;
  }
  archive_read_support_filter_gzip(a.get());
  if (tar) {
    archive_read_support_format_tar(a.get());
    archive_read_support_format_empty(a.get());
  } else {
    archive_read_support_format_raw(a.get());
  }
  *rc = archive_read_open(a.get(), &ctx, nullptr, ReadCallback, nullptr);
  return a;
}

bool IsInside(const std::string& target, const std::string& dest) {
  if (target == dest) return true;
  if (dest == ".") return !path::IsAbs(target) && target != ".." && !target.starts_with("../");
  if (dest == "/") return path::IsAbs(target);
  return target.starts_with(dest + "/");
}

std::vector<std::string> Split(const std::string& clean_rel) {
  std::vector<std::string> parts;
  if (clean_rel == ".") return parts;
  size_t i = 0;
  while (i <= clean_rel.size()) {
    size_t j = clean_rel.find('/', i);
    if (j == std::string::npos) j = clean_rel.size();
    parts.push_back(clean_rel.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// The error of an openat(2) below the destination that refused `name`; a
// symbolic link in the way is named as such rather than by the errno that
// O_NOFOLLOW produces.
Error BelowError(std::string_view op, const std::string& shown, int dirfd, const std::string& name, int err) {
  struct stat st;
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return Error{fmt::format("{} {}: is a symbolic link (not followed)", op, shown), Code::kSystem, err};
  return SysError(op, shown, err);
}

// Opens the directory dest/parts..., creating what is missing with `mode`.
// Below the destination no symbolic link is followed: one planted there makes
// this fail instead of leading the extraction elsewhere.
Result<Fd> OpenDirBelow(const std::string& dest, std::span<const std::string> parts, mode_t mode) {
  VTN_TRY(io::MkdirAll(dest, mode));
  Fd fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return Fail(SysError("open", dest, errno));
  std::string shown = dest;
  for (const std::string& part : parts) {
    shown = path::Join(shown, part);
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(fd.get(), part.c_str(), kFlags);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(fd.get(), part.c_str(), mode) != 0 && errno != EEXIST) return Fail(SysError("mkdir", shown, errno));
      next = ::openat(fd.get(), part.c_str(), kFlags);
    }
    if (next < 0) return Fail(BelowError("mkdir", shown, fd.get(), part, errno));
    fd = Fd(next);
  }
  return fd;
}

class Extractor {
 public:
  explicit Extractor(const std::string& dest) : dest_(dest), dest_clean_(path::Clean(dest)) {}

  [[nodiscard]] Result<int> Run(const Source& source) {
    Utf8Names utf8;
    ReadContext ctx;
    ctx.source = &source;
    int rc = ARCHIVE_OK;
    Reader reader = OpenReader(ctx, /*tar=*/true, &rc);
    a_ = reader.get();
    ctx_ = &ctx;
    if (rc != ARCHIVE_OK) return Fail(HeaderError());
    for (;;) {
      archive_entry* e = nullptr;
      rc = archive_read_next_header(a_, &e);
      if (rc == ARCHIVE_EOF) return skipped_;
      // A warning (a name outside the locale's character set) still gives
      // the entry, its name byte for byte.
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(HeaderError());
      VTN_TRY(Extract(e));
    }
  }

 private:
  std::string Partial() const {
    return fmt::format(" (partial extraction: {} entries written to {})", written_, dest_);
  }
  Error HeaderError() const {
    Error cause = a_ != nullptr ? ArchiveError(a_, ctx_->error) : Error{"out of memory"};
    if (written_ == 0) return Wrap("failed to read tar header", cause);
    return Rewrap(cause, fmt::format("failed to read tar header: {}{}", cause.message, Partial()));
  }
  Error WithPartial(const std::string& prefix, const Error& cause) const {
    return Rewrap(cause, fmt::format("{}: {}{}", prefix, cause.message, Partial()));
  }

  [[nodiscard]] Status Extract(archive_entry* e) {
    const char* raw = archive_entry_pathname(e);
    std::string name = raw != nullptr ? raw : "";
    if (path::IsAbs(name)) return Errorf("invalid file path (absolute path not allowed): {}", name);
    std::string clean = path::Clean(name);
    if (clean == ".." || clean.starts_with("../")) return Errorf("invalid file path (path traversal attempt): {}", name);
    std::string target = path::Join(dest_, clean);
    if (!IsInside(target, dest_clean_)) return Errorf("invalid file path (path traversal attempt): {}", name);

    if (archive_entry_hardlink(e) != nullptr) {
      ++skipped_;
      return Ok();
    }
    auto perm = static_cast<mode_t>(archive_entry_perm(e) & 0777);
    switch (archive_entry_filetype(e)) {
      case AE_IFREG:
        VTN_TRY(File(Split(clean), target, perm));
        break;
      case AE_IFDIR:
        if (auto fd = OpenDirBelow(dest_, Split(clean), perm | 0200); !fd)
          return Fail(WithPartial(fmt::format("failed to create directory {}", target), fd.error()));
        break;
      default:
        ++skipped_;
        return Ok();
    }
    ++written_;
    return Ok();
  }

  [[nodiscard]] Status File(std::vector<std::string> parts, const std::string& target, mode_t perm) {
    if (parts.empty())  // the destination itself
      return Fail(WithPartial(fmt::format("failed to create file {}", target), SysError("open", target, EISDIR)));
    std::string leaf = std::move(parts.back());
    parts.pop_back();
    auto dir = OpenDirBelow(dest_, parts, 0755);
    if (!dir) return Fail(WithPartial("failed to create parent directory", dir.error()));

    // O_NOFOLLOW: never write through a link planted in the destination;
    // O_NONBLOCK: a FIFO planted there fails instead of hanging.
    Fd fd(::openat(dir->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                   perm));
    if (!fd.ok())
      return Fail(WithPartial(fmt::format("failed to create file {}", target),
                              BelowError("open", target, dir->get(), leaf, errno)));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
      return Fail(WithPartial(fmt::format("failed to create file {}", target),
                              Error{fmt::format("open {}: not a regular file", target)}));

    if (buf_.empty()) buf_.resize(kChunk);
    for (;;) {
      la_ssize_t n = archive_read_data(a_, buf_.data(), buf_.size());
      if (n == 0) break;
      if (n < 0)
        return Fail(WithPartial(fmt::format("failed to write file {}", target), ArchiveError(a_, ctx_->error)));
      size_t off = 0;
      while (off < static_cast<size_t>(n)) {
        ssize_t w = ::write(fd.get(), buf_.data() + off, static_cast<size_t>(n) - off);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0)
          return Fail(WithPartial(fmt::format("failed to write file {}", target), SysError("write", target, errno)));
        off += static_cast<size_t>(w);
      }
    }
    if (int err = fd.Close(); err != 0)
      return Fail(WithPartial(fmt::format("failed to close file {}", target), SysError("close", target, err)));
    return Ok();
  }

  std::string dest_;
  std::string dest_clean_;
  struct archive* a_ = nullptr;
  ReadContext* ctx_ = nullptr;
  int written_ = 0;
  int skipped_ = 0;
  SecretBytes buf_;
};

// A source that hands out one buffer whole, then the end.
Source WholeBuffer(std::span<const uint8_t> data) {
  return [data, done = false]() mutable -> Result<std::span<const uint8_t>> {
    if (done) return std::span<const uint8_t>();
    done = true;
    return data;
  };
}

}  // namespace

Status CreateTarTo(const std::string& folder, bool compress, const Sink& sink) {
  std::string clean = path::Clean(folder);
  struct stat st;
  if (::lstat(clean.c_str(), &st) != 0) return Fail(Wrap("failed to access directory", SysError("lstat", clean, errno)));
  if (S_ISLNK(st.st_mode)) return Errorf("cannot archive symbolic link: {} (resolve it first)", clean);
  if (!S_ISDIR(st.st_mode)) return Errorf("not a directory: {}", clean);
  // Entries are named after the folder's real name, also for "." and "..".
  auto abs = path::Abs(clean);
  if (!abs) return Fail(Wrap("failed to access directory", abs.error()));
  if (*abs == "/") return Errorf("cannot archive the root folder: {}", clean);

  Utf8Names utf8;
  Packer packer(sink);
  if (auto s = packer.Open(compress); !s) {
    packer.Abandon();
    return s;
  }
  if (auto s = fs::WalkPath(clean, packer, {.sorted = true}); !s) {
    packer.Abandon();
    return Fail(Wrap("failed to walk directory", s.error()));
  }
  return packer.Close();
}

Result<SecretBytes> CreateTar(const std::string& folder, bool compress) {
  SecretBytes out;
  Sink sink = [&out](std::span<const uint8_t> chunk) -> Status {
    out.insert(out.end(), chunk.begin(), chunk.end());
    return Ok();
  };
  VTN_TRY(CreateTarTo(folder, compress, sink));
  return out;
}

Result<int> ExtractTarFrom(const Source& source, const std::string& destination) {
  return Extractor(destination).Run(source);
}

Result<int> ExtractTar(std::span<const uint8_t> data, const std::string& destination) {
  return ExtractTarFrom(WholeBuffer(data), destination);
}

bool IsTarArchive(std::span<const uint8_t> data) {
  constexpr size_t kMagicOffset = 257;
  constexpr size_t kNeeded = 262;
  constexpr std::string_view kMagic = "ustar";
  auto has_magic = [&](std::span<const uint8_t> b) {
    return b.size() >= kNeeded && std::memcmp(b.data() + kMagicOffset, kMagic.data(), kMagic.size()) == 0;
  };
  if (data.size() < 2) return false;
  if (data[0] != 0x1F || data[1] != 0x8B) return has_magic(data);

  Source source = WholeBuffer(data);
  ReadContext ctx;
  ctx.source = &source;
  int rc = ARCHIVE_OK;
  Reader a = OpenReader(ctx, /*tar=*/false, &rc);
  if (rc != ARCHIVE_OK) return false;
  archive_entry* e = nullptr;
  if (archive_read_next_header(a.get(), &e) != ARCHIVE_OK) return false;
  // Without a readable gzip header the raw reader would pass the bytes through.
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return false;
  SecretBytes prefix(kNeeded);
  size_t got = 0;
  while (got < kNeeded) {
    la_ssize_t n = archive_read_data(a.get(), prefix.data() + got, kNeeded - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return has_magic(prefix);
}

}  // namespace vaulton::archive
