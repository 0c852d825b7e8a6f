#include "archive/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/activity.hpp"
#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/name.hpp"
#include "base/owner.hpp"
#include "base/path.hpp"
#include "base/test_point.hpp"
#include "archive/gzip_sink.hpp"
#include "archive/zstd_sink.hpp"

namespace vaulton::archive {
namespace {

// Size of the buffer that file data passes through on its way into an archive.
constexpr size_t kChunk = 256 * 1024;

using fs::Fd;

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
  Compressor* compressor = nullptr;  // when set, the tar stream goes through it to `sink`
  std::optional<Error> error;
  bool abandoned = false;  // after a failure: what libarchive still flushes goes nowhere
};

la_ssize_t WriteCallback(struct archive*, void* client, const void* buffer, size_t length) {
  auto* ctx = static_cast<WriteContext*>(client);
  if (ctx->abandoned) return static_cast<la_ssize_t>(length);
  const std::span<const uint8_t> bytes{static_cast<const uint8_t*>(buffer), length};
  Status s = ctx->compressor != nullptr ? ctx->compressor->Write(bytes) : (*ctx->sink)(bytes);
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
  Packer(const Sink& sink, const PackOptions& options) : options_(options) { ctx_.sink = &sink; }
  // One that writes nothing and opens no file: it only adds up the bytes of
  // file content the archive would read.
  explicit Packer(const PackOptions& options) : options_(options), measuring_(true) {}

  [[nodiscard]] Status Open(const Compression& compression) {
    a_.reset(archive_write_new());
    if (!a_) return Errorf("failed to create tar writer: out of memory");
    // The writer's own gzip filter deflates on one thread: both methods
    // compress through a sink of ours, on every core.
    const int level = compression.level != 0 ? compression.level : DefaultLevel(compression.method);
    if (compression.method == Method::kGzip) {
      auto gzip = std::make_unique<GzipSink>(*ctx_.sink, level);
      VTN_TRY(gzip->Open());
      compressor_ = std::move(gzip);
    } else if (compression.method == Method::kZstd) {
      auto zstd = std::make_unique<ZstdSink>(*ctx_.sink, level);
      VTN_TRY(zstd->Open());
      compressor_ = std::move(zstd);
    }
    ctx_.compressor = compressor_.get();
    if (archive_write_set_format_pax_restricted(a_.get()) != ARCHIVE_OK ||
        // The archive ends right after its two end blocks, not padded to a
        // whole 10 KiB record.
        archive_write_set_bytes_in_last_block(a_.get(), 1) != ARCHIVE_OK ||
        archive_write_open2(a_.get(), &ctx_, nullptr, WriteCallback, nullptr, nullptr) != ARCHIVE_OK)
      return Fail(Wrap("failed to create tar writer", ArchiveError(a_.get(), ctx_.error)));
    return Ok();
  }

  // Adds the entry; a folder's contents follow it. A symbolic link is
  // archived as a link (never followed); FIFOs, sockets and devices, what
  // is excluded and what cannot be read are left out and counted.
  Result<fs::Next> Enter(const fs::Entry& e) override {
    if (e.depth > 0 && Excluded(e)) return fs::Next::kSkip;
    if (e.IsRegular() && measuring_) {
      Measure(e);
    } else if (e.IsRegular()) {
      VTN_TRY(AddFile(e));
    } else if (e.IsLink()) {
      if (!measuring_) {
        VTN_TRY(AddLink(e));
      }
      return fs::Next::kSkip;
    } else if (e.IsDir()) {
      VTN_ASSIGN_OR_RETURN(bool readable, AddFolder(e));
      if (!readable) return fs::Next::kSkip;
    } else {
      ++packed_.special;
      return fs::Next::kSkip;
    }
    return fs::Next::kDescend;
  }

  Packed Take() { return std::move(packed_); }
  uint64_t measured() const { return measured_; }

  [[nodiscard]] Status Close() {
    if (archive_write_close(a_.get()) != ARCHIVE_OK)
      return Fail(Wrap("failed to close tar writer", ArchiveError(a_.get(), ctx_.error)));
    if (compressor_) VTN_TRY(compressor_->Close());
    return Ok();
  }

  // Nothing more reaches the sink; the writer is still closed normally when
  // freed, so that its compressor releases what it holds.
  void Abandon() { ctx_.abandoned = true; }

 private:
  // Whether the entry stays out of the archive by the caller's choice: it
  // lies in a folder tagged as a cache (all but the tag itself), or the
  // caller's test excludes it. Counted once, a folder for all it holds.
  bool Excluded(const fs::Entry& e) {
    if (!cache_.empty() && e.rel.size() > cache_.size() && e.rel.starts_with(cache_) && e.rel[cache_.size()] == '/' &&
        e.name != kCacheTagName) {
      ++packed_.cached;
      return true;
    }
    if (!options_.excluded) return false;
    // The path inside the folder: without the folder's own name.
    const std::string_view inside = std::string_view(e.rel).substr(e.rel.find('/') + 1);
    if (!options_.excluded(inside, e.IsDir())) return false;
    ++packed_.excluded;
    return true;
  }

  // A refusal for want of rights: the entry is left out, not the archive.
  static bool Denied(const Error& err) { return err.errnum == EACCES || err.errnum == EPERM; }

  // Writes the folder's header, unless the folder cannot be opened or
  // searched (then it is left out: false). A folder that is tagged as a
  // cache, when those are left out, keeps only its tag.
  [[nodiscard]] Result<bool> AddFolder(const fs::Entry& e) {
    auto dir = fs::Dir::OpenAt(e.parent, e.name, e.shown);
    // Listing needs the read right that opening needed; reaching its
    // entries needs the search right, which a lookup of "." asks for.
    std::optional<Error> refused;
    if (!dir) {
      refused = dir.error();
    } else if (auto searched = fs::StatAt(dir->fd(), ".", e.shown); !searched) {
      refused = searched.error();
    }
    if (refused && Denied(*refused) && e.depth > 0) {
      packed_.unreadable.push_back(e.rel);
      return false;
    }
    // Anything else (a folder gone or replaced meanwhile) is the walk's to
    // meet as it enters the folder.
    const bool tagged = options_.exclude_caches && dir && !refused && CacheTagged(dir->fd(), e.shown);
    if (!measuring_) {
      VTN_ASSIGN_OR_RETURN(Entry h, Header(e.shown, e.st, e.rel));
      VTN_TRY(WriteHeader(e.shown, h.get()));
    }
    if (tagged) cache_ = e.rel;
    return true;
  }

  // Whether the open folder `dir` holds a regular file CACHEDIR.TAG that
  // begins with the cache signature. A tag that cannot be read tags nothing.
  bool CacheTagged(int dir, const std::string& shown) {
    auto tag = fs::OpenAt(dir, std::string(kCacheTagName), shown, O_RDONLY);
    if (!tag) return false;
    struct stat st;
    if (::fstat(tag->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char head[kCacheTagSignature.size()];
    size_t got = 0;
    while (got < sizeof head) {
      ssize_t n = ::read(tag->get(), head + got, sizeof head - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return std::string_view(head, sizeof head) == kCacheTagSignature;
  }

  // A later name of a file already archived: a hard link entry naming the
  // first, without data.
  [[nodiscard]] Status AddHardLink(const fs::Entry& e, const std::string& first) {
    VTN_ASSIGN_OR_RETURN(Entry h, Header(e.shown, e.st, e.rel));
    archive_entry_copy_hardlink(h.get(), first.c_str());
    archive_entry_set_size(h.get(), 0);
    VTN_TRY(WriteHeader(e.shown, h.get()));
    ++packed_.linked;
    return Ok();
  }

  // What AddFile would read of the file: all of it, once for all its
  // names, unless it cannot be read.
  void Measure(const fs::Entry& e) {
    if (e.st.st_nlink > 1 && !first_names_.emplace(std::pair(e.st.st_dev, e.st.st_ino), e.rel).second) return;
    if (::faccessat(e.parent, e.name.c_str(), R_OK, AT_EACCESS) != 0) return;
    measured_ += static_cast<uint64_t>(e.st.st_size);
  }

  [[nodiscard]] Status AddFile(const fs::Entry& e) {
    const std::string& p = e.shown;
    const bool linked = e.st.st_nlink > 1;
    if (linked) {
      if (auto it = first_names_.find({e.st.st_dev, e.st.st_ino}); it != first_names_.end())
        return AddHardLink(e, it->second);
    }
    // O_NONBLOCK (in OpenAt): should a FIFO have taken the file's place, open must not hang.
    auto opened = fs::OpenAt(e.parent, e.name, p, O_RDONLY);
    if (!opened && Denied(opened.error())) {
      packed_.unreadable.push_back(e.rel);
      return Ok();
    }
    if (!opened) return Fail(Wrap(fmt::format("failed to open file {}", Name(p)), opened.error()));
    fs::Fd& fd = *opened;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
      return Fail(Wrap(fmt::format("failed to stat file {}", Name(p)), SysError("stat", p, errno)));
    if (!S_ISREG(st.st_mode)) return Errorf("failed to open file {}: not a regular file any more", Name(p));
    if (!fs::SameFile(st, e.st)) return Errorf("failed to open file {}: replaced while it was being archived", Name(p));
    VTN_ASSIGN_OR_RETURN(Entry h, Header(p, st, e.rel));
    VTN_TRY(WriteHeader(p, h.get()));
    // Its later names link to this one. Its data follows now or the
    // archive fails as a whole, so the name never stands for wrong content.
    if (linked) first_names_.emplace(std::pair(st.st_dev, st.st_ino), e.rel);
    // Tests hold the run here: a file's header is out, its data not yet read.
    testpoint::Stop("archive-file", e.rel);

    // Exactly the size in the header: a file that changes size while it is
    // read would otherwise be cut short or padded with zeros in silence.
    auto fail = [&](const Error& cause) { return Fail(Wrap(fmt::format("failed to write file {}", Name(p)), cause)); };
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
      activity::Progress(static_cast<uint64_t>(n));
    }
    ssize_t extra;
    do {
      extra = ::read(fd.get(), buf_.data(), 1);
    } while (extra < 0 && errno == EINTR);
    if (extra > 0) return fail(Error{"file grew while it was being archived"});
    if (int err = fd.Close(); err != 0)
      return Fail(Wrap(fmt::format("failed to close file {}", Name(p)), SysError("close", p, err)));
    return Ok();
  }

  // The link's own information (mode, owner, time) and its target as it
  // reads now; a link replaced by something else meanwhile is a failure.
  [[nodiscard]] Status AddLink(const fs::Entry& e) {
    const std::string& p = e.shown;
    auto target = fs::ReadLinkAt(e.parent, e.name, p);
    if (!target) return Fail(Wrap(fmt::format("failed to read symbolic link {}", Name(p)), target.error()));
    if (target->size() >= PATH_MAX) return Errorf("failed to read symbolic link {}: target too long", Name(p));
    VTN_ASSIGN_OR_RETURN(Entry h, Header(p, e.st, e.rel));
    archive_entry_copy_symlink(h.get(), target->c_str());
    return WriteHeader(p, h.get());
  }

  [[nodiscard]] Result<Entry> Header(const std::string& p, const struct stat& st, const std::string& name) {
    Entry e(archive_entry_new());
    if (!e) return Errorf("failed to create header for {}: out of memory", Name(p));
    archive_entry_copy_stat(e.get(), &st);
    // Type, permission bits, modification time, size and owner numbers;
    // nothing else of the file's information travels.
    archive_entry_unset_atime(e.get());
    archive_entry_unset_ctime(e.get());
    archive_entry_unset_birthtime(e.get());
    if (!S_ISREG(st.st_mode)) archive_entry_set_size(e.get(), 0);
    archive_entry_copy_pathname(e.get(), name.c_str());
    // The owner's names too, where this machine has them, so that an
    // extraction elsewhere can restore the owner by name.
    if (const std::string& user = UserName(st.st_uid); !user.empty()) archive_entry_copy_uname(e.get(), user.c_str());
    if (const std::string& group = GroupName(st.st_gid); !group.empty()) archive_entry_copy_gname(e.get(), group.c_str());
    return e;
  }

  const std::string& UserName(uid_t uid) {
    auto [it, fresh] = users_.try_emplace(uid);
    if (fresh) it->second = owner::UserName(uid).value_or("");
    return it->second;
  }
  const std::string& GroupName(gid_t gid) {
    auto [it, fresh] = groups_.try_emplace(gid);
    if (fresh) it->second = owner::GroupName(gid).value_or("");
    return it->second;
  }

  [[nodiscard]] Status WriteHeader(const std::string& p, archive_entry* e) {
    // A warning still writes the header (a name stored byte for byte).
    if (archive_write_header(a_.get(), e) < ARCHIVE_WARN)
      return Fail(Wrap(fmt::format("failed to write header for {}", Name(p)), ArchiveError(a_.get(), ctx_.error)));
    return Ok();
  }

  WriteContext ctx_;
  // Freed after the writer, which may still flush into it.
  std::unique_ptr<Compressor> compressor_;
  Writer a_;
  SecretBytes buf_;
  const PackOptions& options_;
  Packed packed_;
  // The archive name of the first name archived of each file with more
  // than one, by device and inode.
  std::map<std::pair<dev_t, ino_t>, std::string> first_names_;
  std::string cache_;  // the last folder archived as a cache (with its tag alone)
  const bool measuring_ = false;
  uint64_t measured_ = 0;
  std::map<uid_t, std::string> users_;  // names looked up, by number ("" when none)
  std::map<gid_t, std::string> groups_;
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

// Opens a reader on `source` that accepts a bare stream, gzip members or a
// zstd frame.
Reader OpenReader(ReadContext& ctx, bool tar, int* rc) {
  Reader a(archive_read_new());
  if (!a) {
    *rc = ARCHIVE_FATAL;
    return a;
  }
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_zstd(a.get());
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

std::string JoinParts(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out = out.empty() ? p : out + "/" + p;
  return out;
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

// The process's file-mode creation mask, read without changing it (setting
// it, even for a moment, would touch the files other threads create).
mode_t CurrentUmask() {
  auto status = fs::OpenSystemPath("/proc/self/status", O_RDONLY);
  if (FILE* f = status ? ::fdopen(status->get(), "r") : nullptr) {
    (void)status->release();  // the stream's now: fclose closes it
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(f);
    if (found) return static_cast<mode_t>(mask);
  }
  mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// The modification time an entry carries, for futimens(2); the access time
// is left as it is.
struct Times {
  struct timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  static Times Of(archive_entry* e) {
    Times t;
    if (archive_entry_mtime_is_set(e)) t.ts[1] = {archive_entry_mtime(e), archive_entry_mtime_nsec(e)};
    return t;
  }
};

// The owner an entry is given when the extraction runs as root, as tar
// run by root gives it; unset otherwise.
struct Owner {
  bool set = false;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

// What a folder gets once everything inside it has been written.
struct FolderFinish {
  std::string target;  // for messages
  mode_t mode = 0;
  Times times;
  Owner owner;
};

// A symbolic link waiting for the end of the extraction. Until then an empty
// file holds its place, so that no later entry can go through it, and a
// later entry of the same name replaces the placeholder as it would replace
// a file: the link is made only where the placeholder is still the one made
// for it.
struct PendingLink {
  std::vector<std::string> parent;  // the folder holding it, below the destination
  std::string leaf;
  std::string target;  // for messages
  std::string to;      // what the link points at, never followed here
  dev_t dev = 0;
  ino_t ino = 0;
  Times times;
  Owner owner;
  bool replaced = false;  // a later entry of the same name took its place
};

}  // namespace

// Entries are written as tar writes them: every folder is created with owner
// rights only and keeps them while its contents are written; each file gets
// its archived mode and time through its own descriptor once its data is in;
// the folders get theirs last, deepest first, so that a folder without owner
// write or read still receives its contents. Nothing below the destination
// is reached through a path string: each step is an openat(2) relative to
// the folder above, never following a symbolic link.
class Extraction::Impl {
 public:
  Impl(Fd root, std::string shown, mode_t mode)
      : dest_(std::move(shown)), dest_clean_(path::Clean(dest_)), umask_(CurrentUmask()), root_(std::move(root)) {
    root_mode_ = mode & ~umask_;
  }

  [[nodiscard]] Status Run(const Source& source) {
    Utf8Names utf8;
    ReadContext ctx;
    ctx.source = &source;
    int rc = ARCHIVE_OK;
    Reader reader = OpenReader(ctx, /*tar=*/true, &rc);
    a_ = reader.get();
    ctx_ = &ctx;
    Status st = rc == ARCHIVE_OK ? Entries() : Fail(HeaderError());
    a_ = nullptr;
    ctx_ = nullptr;
    return st;
  }

  [[nodiscard]] Status Finish() {
    parent_ = Fd();
    Status first = Ok();
    // The links first, while every folder is still writable by its owner.
    for (const PendingLink& l : links_) {
      Status st = FinishLink(l);
      if (!st && first) first = std::move(st);
    }
    links_.clear();
    pending_.clear();
    // The files written only for the hard links that name them go, now
    // that the links are there, while their folders are still writable.
    {
      Status st = RemoveNeeded();
      if (!st && first) first = std::move(st);
    }
    // Folders left out but made because entries below them were selected
    // get their archived modes too.
    for (auto& [parts, f] : unselected_folders_) {
      if (!folders_.contains(parts) && OpenBelow(parts, /*create=*/false, "open")) folders_[parts] = std::move(f);
    }
    unselected_folders_.clear();
    // Deepest first: a folder's key sorts after its parent's.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
      Status st = FinishFolder(it->first, it->second);
      if (!st && first) first = std::move(st);
    }
    folders_.clear();
    return first;
  }

  [[nodiscard]] Status Named() {
    if (!root_.ok()) return Ok();
    if (::fchmod(root_.get(), root_mode_) != 0) return Fail(SysError("chmod", dest_, errno));
    // The mode is on the disk with the name before anything else goes.
    return io::SyncFolderFd(root_.get(), dest_);
  }

  [[nodiscard]] Status Sync() {
    // One flush of the file system through a descriptor opened before the
    // first entry was written: every file and folder written, with its
    // data, mode and time, is on the disk when this returns.
    if (root_.ok() && ::syncfs(root_.get()) != 0)
      return Fail(WithPartial("failed to sync extracted files", SysError("sync", dest_, errno)));
    return Ok();
  }

  int written() const { return written_; }
  int skipped() const { return skipped_; }
  int selected() const { return selected_; }

  void Select(std::function<bool(const std::string&, bool)> selected, std::vector<std::string> needed) {
    select_ = std::move(selected);
    needed_.clear();
    for (const std::string& n : needed) {
      if (!path::IsAbs(n)) needed_.insert(Split(path::Clean(n)));
    }
  }

 private:
  [[nodiscard]] Status Entries() {
    for (;;) {
      archive_entry* e = nullptr;
      int rc = archive_read_next_header(a_, &e);
      if (rc == ARCHIVE_EOF) return Ok();
      // A warning (a name outside the locale's character set) still gives
      // the entry, its name byte for byte.
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(HeaderError());
      testpoint::Stop("extract-entry");
      VTN_TRY(Extract(e));
    }
  }

  std::string Partial() const {
    return fmt::format(" (partial extraction: {} entries written to {})", written_, Name(dest_));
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
    auto refused = [&](std::string_view why) {
      const std::string message = fmt::format("invalid file path ({}): {}", why, Name(name));
      if (written_ == 0) return Fail(Error{message});
      return Fail(Error{message + Partial()});
    };
    if (path::IsAbs(name)) return refused("absolute path not allowed");
    std::string clean = path::Clean(name);
    if (clean == ".." || clean.starts_with("../")) return refused("path traversal attempt");
    std::string target = path::Join(dest_, clean);
    if (!IsInside(target, dest_clean_)) return refused("path traversal attempt");

    const char* hard = archive_entry_hardlink(e);
    const bool folder = hard == nullptr && archive_entry_filetype(e) == AE_IFDIR;
    std::vector<std::string> parts = Split(clean);
    // Written only for the hard links that need it: not an entry of the
    // run's own, and gone again once they are made.
    bool needed = false;
    if (select_ && parts.empty()) return Ok();  // the destination itself
    if (select_ && !select_(clean, folder)) {
      needed = hard == nullptr && archive_entry_filetype(e) == AE_IFREG && needed_.contains(parts);
      if (!needed) {
        if (folder)
          unselected_folders_[std::move(parts)] = FolderFinish{target, EntryMode(e), Times::Of(e), OwnerOf(e)};
        return Ok();
      }
    }
    if (!needed) ++selected_;

    if (hard != nullptr) {
      VTN_TRY(HardLink(name, std::move(parts), target, hard));
      ++written_;
      return Ok();
    }
    const mode_t mode = EntryMode(e);
    switch (archive_entry_filetype(e)) {
      case AE_IFREG:
        VTN_TRY(File(parts, target, mode, e));
        if (needed) {
          extras_.push_back(std::move(parts));
          return Ok();
        }
        break;
      case AE_IFDIR:
        VTN_TRY(Folder(std::move(parts), target, mode, e));
        break;
      case AE_IFLNK:
        VTN_TRY(Link(std::move(parts), target, e));
        break;
      default:
        ++skipped_;
        return Ok();
    }
    ++written_;
    return Ok();
  }

  // The mode an entry is given: set-user-ID, set-group-ID and sticky bits
  // dropped, the creation mask applied as to any file this program creates.
  mode_t EntryMode(archive_entry* e) const { return static_cast<mode_t>(archive_entry_perm(e) & 0777 & ~umask_); }

  // The destination, as the caller opened it.
  [[nodiscard]] Result<int> Root() { return root_.get(); }

  // The folder dest/parts..., created as needed; the folder of the previous
  // file is kept open. Folders are never removed or replaced while the
  // extraction runs, so the descriptor stays the folder it was.
  [[nodiscard]] Result<int> ParentFolder(std::vector<std::string> parts) {
    if (!parent_.ok() || parent_parts_ != parts) {
      parent_ = Fd();
      auto opened = OpenBelow(parts, /*create=*/true, "mkdir");
      if (!opened) return Fail(WithPartial("failed to create parent directory", opened.error()));
      parent_ = std::move(*opened);
      parent_parts_ = std::move(parts);
    }
    return parent_.get();
  }

  // Makes room for a new entry `leaf` in `dir` (the folder parent_parts_
  // names): an earlier file of that name is unlinked, so that a mode
  // without owner write does not stand in the way and nothing that shares
  // its inode is touched. A symbolic link, a folder or anything else there
  // is refused.
  [[nodiscard]] Status MakeRoom(int dir, const std::string& leaf, const std::string& target) {
    if (auto st = fs::StatAt(dir, leaf, target)) {
      if (S_ISLNK(st->st_mode)) return Fail(fs::OpenError("open", target, dir, leaf, EEXIST));
      if (S_ISDIR(st->st_mode)) return Fail(SysError("open", target, EISDIR));
      if (!S_ISREG(st->st_mode)) return Fail(Error{fmt::format("open {}: not a regular file", Name(target))});
    }
    if (auto gone = fs::RemoveAt(dir, leaf, target); !gone && gone.error().errnum != ENOENT)
      return Fail(SysError("open", target, gone.error().errnum));
    // Whatever was there is gone, a link's placeholder too: that link is
    // not made. A file written there is no longer one a hard link may name
    // (its inode number may come back for whatever takes the name).
    if (auto it = pending_.find(std::pair(parent_parts_, leaf)); it != pending_.end()) {
      links_[it->second].replaced = true;
      pending_.erase(it);
    }
    std::vector<std::string> key = parent_parts_;
    key.push_back(leaf);
    created_.erase(key);
    return Ok();
  }

  // A hard link entry `name` (cleaned: `parts`) to the earlier entry `to`:
  // made only to a regular file this extraction wrote, still at that name.
  [[nodiscard]] Status HardLink(const std::string& name, std::vector<std::string> parts, const std::string& target,
                                const std::string& to) {
    auto refused = [&](std::string_view why) {
      const std::string message = fmt::format("invalid hard link ({}): {} -> {}", why, Name(name), Name(to));
      if (written_ == 0) return Fail(Error{message});
      return Fail(Error{message + Partial()});
    };
    auto fail = [&](const Error& cause) {
      return Fail(WithPartial(fmt::format("failed to create hard link {}", Name(target)), cause));
    };
    if (path::IsAbs(to)) return refused("absolute target not allowed");
    const std::string to_clean = path::Clean(to);
    if (to_clean == ".." || to_clean.starts_with("../")) return refused("target outside the archive");
    std::vector<std::string> to_parts = Split(to_clean);
    auto made = created_.find(to_parts);
    if (made == created_.end()) return refused("target is not a file extracted before it");
    if (parts.empty()) return fail(SysError("link", target, EISDIR));  // the destination itself

    const std::string to_shown = path::Join(dest_, to_clean);
    const std::string to_leaf = to_parts.back();
    to_parts.pop_back();
    auto from = OpenBelow(to_parts, /*create=*/false, "open");
    if (!from) return fail(from.error());
    auto st = fs::StatAt(from->get(), to_leaf, to_shown);
    if (!st || !S_ISREG(st->st_mode) || st->st_dev != made->second.first || st->st_ino != made->second.second)
      return refused("target is no longer the file extracted there");
    const auto id = made->second;

    std::string leaf = std::move(parts.back());
    parts.pop_back();
    VTN_ASSIGN_OR_RETURN(int dir, ParentFolder(std::move(parts)));
    // A second entry of the same link, or a link to its own name: the name
    // is that file already.
    if (auto here = fs::StatAt(dir, leaf, target);
        here && S_ISREG(here->st_mode) && here->st_dev == id.first && here->st_ino == id.second)
      return Ok();
    if (auto room = MakeRoom(dir, leaf, target); !room) return fail(room.error());
    if (auto linked = fs::LinkAt(from->get(), to_leaf, dir, leaf, 0, target); !linked) return fail(linked.error());
    std::vector<std::string> key = parent_parts_;
    key.push_back(std::move(leaf));
    created_[std::move(key)] = id;
    return Ok();
  }

  // Removes the files written only for hard links, each while its name
  // still holds the file written there, then the folders made only for
  // them (those that are empty and were no entry of their own), deepest
  // first.
  [[nodiscard]] Status RemoveNeeded() {
    Status first = Ok();
    std::set<std::vector<std::string>> above;
    for (const std::vector<std::string>& parts : extras_) {
      auto made = created_.find(parts);
      std::vector<std::string> dir_parts(parts.begin(), parts.end() - 1);
      for (auto end = dir_parts.begin(); end != dir_parts.end();) above.emplace(dir_parts.begin(), ++end);
      if (made == created_.end()) continue;
      const std::string shown = path::Join(dest_, JoinParts(parts));
      auto dir = OpenBelow(dir_parts, /*create=*/false, "open");
      if (!dir) continue;
      auto st = fs::StatAt(dir->get(), parts.back(), shown);
      if (!st || !S_ISREG(st->st_mode) || st->st_dev != made->second.first || st->st_ino != made->second.second)
        continue;
      if (auto gone = fs::RemoveAt(dir->get(), parts.back(), shown); !gone && gone.error().errnum != ENOENT && first)
        first = Fail(WithPartial("failed to remove a file extracted for a hard link", gone.error()));
      created_.erase(made);
    }
    extras_.clear();
    for (auto it = above.rbegin(); it != above.rend(); ++it) {
      if (folders_.contains(*it)) continue;
      std::vector<std::string> up(it->begin(), it->end() - 1);
      auto dir = OpenBelow(up, /*create=*/false, "open");
      if (!dir) continue;
      // Still holding something (a selected entry): it stays.
      (void)fs::RemoveAt(dir->get(), it->back(), path::Join(dest_, JoinParts(*it)), /*folder=*/true);
    }
    return first;
  }

  // Opens the folder dest/parts... below the destination, creating what is
  // missing (mode 0755) when `create` is set. No symbolic link is followed:
  // one planted there makes this fail instead of leading elsewhere.
  [[nodiscard]] Result<Fd> OpenBelow(std::span<const std::string> parts, bool create, std::string_view op) {
    VTN_ASSIGN_OR_RETURN(int root, Root());
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    VTN_ASSIGN_OR_RETURN(Fd fd, fs::OpenIn(root, ".", dest_, kFlags));
    std::string shown = dest_;
    for (const std::string& part : parts) {
      shown = path::Join(shown, part);
      auto next = fs::OpenIn(fd.get(), part, shown, kFlags);
      if (!next && next.error().errnum == ENOENT && create) {
        if (auto made = fs::MakeDirAt(fd.get(), part, 0755, shown); !made && made.error().errnum != EEXIST)
          return Fail(made.error());
        next = fs::OpenIn(fd.get(), part, shown, kFlags);
      }
      if (!next) return Fail(fs::OpenError(op, shown, fd.get(), part, next.error().errnum));
      fd = std::move(*next);
    }
    return fd;
  }

  [[nodiscard]] Status Folder(std::vector<std::string> parts, const std::string& target, mode_t mode,
                              archive_entry* e) {
    auto fail = [&](const Error& cause) {
      return Fail(WithPartial(fmt::format("failed to create directory {}", Name(target)), cause));
    };
    if (parts.empty()) {  // the destination itself: created, but not an entry of its own
      if (auto root = Root(); !root) return fail(root.error());
      return Ok();
    }
    std::string leaf = parts.back();
    auto parent = OpenBelow(std::span(parts).first(parts.size() - 1), /*create=*/true, "mkdir");
    if (!parent) return fail(parent.error());
    if (auto made = fs::MakeDirAt(parent->get(), leaf, 0700, target); !made && made.error().errnum != EEXIST)
      return fail(made.error());
    auto st = fs::StatAt(parent->get(), leaf, target);
    if (!st) return fail(SysError("mkdir", target, st.error().errnum));
    if (!S_ISDIR(st->st_mode)) return fail(fs::OpenError("mkdir", target, parent->get(), leaf, ENOTDIR));
    // A later entry of the same folder decides, as it would in tar.
    folders_[std::move(parts)] = FolderFinish{target, mode, Times::Of(e), OwnerOf(e)};
    return Ok();
  }

  // Creates the new, empty file dest/parts... (mode 0600), replacing an
  // earlier file of the same name; `leaf` gets its name in the folder whose
  // descriptor parent_ then holds.
  [[nodiscard]] Result<Fd> NewFile(std::vector<std::string> parts, const std::string& target, std::string* leafOut,
                                   std::string_view what) {
    auto fail = [&](const Error& cause) {
      return Fail(WithPartial(fmt::format("failed to create {} {}", what, Name(target)), cause));
    };
    if (parts.empty()) return fail(SysError("open", target, EISDIR));  // the destination itself
    std::string leaf = std::move(parts.back());
    parts.pop_back();
    // Files come folder by folder: the folder of the previous one is kept
    // open.
    VTN_TRY(ParentFolder(std::move(parts)));
    const Fd* dir = &parent_;

    // Always a new file, owner-writable while its data goes in: an earlier
    // file of the same name is replaced (MakeRoom). O_NOFOLLOW with O_EXCL
    // never writes through a link planted in the destination.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    auto fd = fs::OpenIn(dir->get(), leaf, target, kFlags, 0600);
    if (!fd && fd.error().errnum == EEXIST) {
      if (auto room = MakeRoom(dir->get(), leaf, target); !room) return fail(room.error());
      fd = fs::OpenIn(dir->get(), leaf, target, kFlags, 0600);
    }
    if (!fd) return fail(fs::OpenError("open", target, dir->get(), leaf, fd.error().errnum));
    *leafOut = std::move(leaf);
    return std::move(*fd);
  }

  [[nodiscard]] Status File(std::vector<std::string> parts, const std::string& target, mode_t mode,
                            archive_entry* e) {
    auto fail = [&](std::string_view what, const Error& cause) {
      return Fail(WithPartial(fmt::format("failed to {} file {}", what, Name(target)), cause));
    };
    std::string leaf;
    VTN_ASSIGN_OR_RETURN(Fd fd, NewFile(parts, target, &leaf, "file"));
    // What this run wrote at that name, for the hard links that name it.
    struct stat made;
    if (::fstat(fd.get(), &made) != 0) return fail("write", SysError("stat", target, errno));
    created_[std::move(parts)] = {made.st_dev, made.st_ino};

    // The data blocks at their offsets: what lies between them (the holes
    // of a sparse entry) is never written, and the size set at the end
    // gives the file its declared length, trailing hole included.
    off_t end = 0;
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int rc = archive_read_data_block(a_, &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      end = std::max(end, static_cast<off_t>(offset) + static_cast<off_t>(size));
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail("write", ArchiveError(a_, ctx_->error));
      auto bytes = static_cast<const uint8_t*>(block);
      size_t done = 0;
      while (done < size) {
        ssize_t w = ::pwrite(fd.get(), bytes + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail("write", SysError("write", target, errno));
        done += static_cast<size_t>(w);
      }
    }
    if (archive_entry_size_is_set(e) && archive_entry_size(e) != end &&
        ::ftruncate(fd.get(), static_cast<off_t>(archive_entry_size(e))) != 0)
      return fail("write", SysError("truncate", target, errno));
    if (const Owner o = OwnerOf(e); o.set && ::fchown(fd.get(), o.uid, o.gid) != 0)
      return fail("write", SysError("chown", target, errno));
    if (::fchmod(fd.get(), mode) != 0) return fail("write", SysError("chmod", target, errno));
    Times times = Times::Of(e);
    if (::futimens(fd.get(), times.ts) != 0) return fail("write", SysError("utimes", target, errno));
    if (int err = fd.Close(); err != 0) return fail("close", SysError("close", target, err));
    return Ok();
  }

  // A symbolic link entry: an empty placeholder now, the link at the end.
  [[nodiscard]] Status Link(std::vector<std::string> parts, const std::string& target, archive_entry* e) {
    const char* to = archive_entry_symlink(e);
    PendingLink l{{}, {}, target, to != nullptr ? to : "", 0, 0, Times::Of(e), OwnerOf(e)};
    VTN_ASSIGN_OR_RETURN(Fd fd, NewFile(std::move(parts), target, &l.leaf, "symbolic link"));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
      return Fail(WithPartial(fmt::format("failed to create symbolic link {}", Name(target)), SysError("stat", target, errno)));
    l.dev = st.st_dev;
    l.ino = st.st_ino;
    l.parent = parent_parts_;
    pending_[std::pair(l.parent, l.leaf)] = links_.size();
    links_.push_back(std::move(l));
    return Ok();
  }

  [[nodiscard]] Status FinishLink(const PendingLink& l) {
    auto fail = [&](const Error& cause) {
      return Fail(WithPartial(fmt::format("failed to create symbolic link {}", Name(l.target)), cause));
    };
    if (l.replaced) return Ok();  // a later entry took its place
    auto dir = OpenBelow(l.parent, /*create=*/false, "open");
    if (!dir) return fail(dir.error());
    auto st = fs::StatAt(dir->get(), l.leaf, l.target);
    if (!st || !S_ISREG(st->st_mode) || st->st_dev != l.dev || st->st_ino != l.ino)
      return Ok();  // not the placeholder any more: nothing is made there
    if (auto gone = fs::RemoveAt(dir->get(), l.leaf, l.target); !gone)
      return fail(SysError("unlink", l.target, gone.error().errnum));
    if (auto made = fs::SymlinkAt(l.to, dir->get(), l.leaf, l.target); !made) return fail(made.error());
    if (l.owner.set) {
      if (auto owned = fs::ChownAt(dir->get(), l.leaf, l.owner.uid, l.owner.gid, l.target); !owned)
        return fail(owned.error());
    }
    if (auto timed = fs::SetTimesAt(dir->get(), l.leaf, l.times.ts, l.target); !timed)
      return fail(SysError("utimes", l.target, timed.error().errnum));
    return Ok();
  }

  // The owner of the entry as tar run by root restores it: the user and the
  // group by name where that name exists here, otherwise by number. Only
  // for root; anyone else keeps owning what they extract.
  Owner OwnerOf(archive_entry* e) {
    Owner o;
    if (!as_root_) return o;
    o.set = true;
    o.uid = static_cast<uid_t>(archive_entry_uid(e));
    o.gid = static_cast<gid_t>(archive_entry_gid(e));
    if (const char* u = archive_entry_uname(e); u != nullptr && *u != '\0') {
      // A name unknown here leaves each entry its own number.
      auto [it, fresh] = users_.try_emplace(u);
      if (fresh) it->second = owner::UserId(u);
      if (it->second) o.uid = *it->second;
    }
    if (const char* g = archive_entry_gname(e); g != nullptr && *g != '\0') {
      auto [it, fresh] = groups_.try_emplace(g);
      if (fresh) it->second = owner::GroupId(g);
      if (it->second) o.gid = *it->second;
    }
    return o;
  }

  [[nodiscard]] Status FinishFolder(const std::vector<std::string>& parts, const FolderFinish& f) {
    auto fail = [&](const Error& cause) {
      return Fail(WithPartial(fmt::format("failed to set mode of directory {}", Name(f.target)), cause));
    };
    auto fd = OpenBelow(parts, /*create=*/false, "open");
    if (!fd) return fail(fd.error());
    if (f.owner.set && ::fchown(fd->get(), f.owner.uid, f.owner.gid) != 0)
      return fail(SysError("chown", f.target, errno));
    if (::fchmod(fd->get(), f.mode) != 0) return fail(SysError("chmod", f.target, errno));
    if (::futimens(fd->get(), f.times.ts) != 0) return fail(SysError("utimes", f.target, errno));
    return Ok();
  }

  std::string dest_;
  std::string dest_clean_;
  mode_t umask_;
  bool as_root_ = ::geteuid() == 0;
  mode_t root_mode_ = 0700;  // the destination's own mode, given back by Named()
  // Owner names looked up, by name; nullopt for a name unknown here.
  std::map<std::string, std::optional<uid_t>, std::less<>> users_;
  std::map<std::string, std::optional<gid_t>, std::less<>> groups_;
  std::vector<PendingLink> links_;
  // Placeholders still standing, by folder and name: index into links_.
  std::map<std::pair<std::vector<std::string>, std::string>, size_t> pending_;
  Fd root_;
  Fd parent_;  // the folder of the last file written
  std::vector<std::string> parent_parts_;
  struct archive* a_ = nullptr;
  ReadContext* ctx_ = nullptr;
  int written_ = 0;
  int skipped_ = 0;
  // Keyed by path components, so that a folder sorts right after its parent
  // and before anything that follows the parent.
  std::map<std::vector<std::string>, FolderFinish> folders_;
  // Folder entries left out by the selection, for the case they are made
  // because entries below them are selected.
  std::map<std::vector<std::string>, FolderFinish> unselected_folders_;
  // The regular files this run wrote, by name: the file (device, inode)
  // each name was given.
  std::map<std::vector<std::string>, std::pair<dev_t, ino_t>> created_;
  std::function<bool(const std::string&, bool)> select_;  // empty: every entry
  std::set<std::vector<std::string>> needed_;  // files written only for hard links
  std::vector<std::vector<std::string>> extras_;  // and written so far
  int selected_ = 0;
};

namespace {

// A source that hands out one buffer whole, then the end.
Source WholeBuffer(std::span<const uint8_t> data) {
  return [data, done = false]() mutable -> Result<std::span<const uint8_t>> {
    if (done) return std::span<const uint8_t>();
    done = true;
    return data;
  };
}

}  // namespace

int MaxLevel(Method method) {
  switch (method) {
    case Method::kGzip: return 9;
    case Method::kZstd: return 19;
    case Method::kNone: break;
  }
  return 0;
}

int DefaultLevel(Method method) {
  switch (method) {
    case Method::kGzip: return 6;
    case Method::kZstd: return 3;
    case Method::kNone: break;
  }
  return 0;
}

Status CreateTarTo(const std::string& folder, const Compression& compression, const Sink& sink,
                   const PackOptions& options, Packed* packed) {
  std::string clean = path::Clean(folder);
  auto st = fs::Lstat(clean);
  if (!st) return Fail(Wrap("failed to access directory", st.error()));
  if (S_ISLNK(st->st_mode)) return Errorf("cannot archive symbolic link: {} (resolve it first)", Name(clean));
  if (!S_ISDIR(st->st_mode)) return Errorf("not a directory: {}", Name(clean));
  // Entries are named after the folder's real name, also for "." and "..".
  auto abs = path::Abs(clean);
  if (!abs) return Fail(Wrap("failed to access directory", abs.error()));
  if (*abs == "/") return Errorf("cannot archive the root folder: {}", Name(clean));
  auto dir = fs::Dir::Open(clean);
  if (!dir) return Fail(Wrap("failed to access directory", dir.error()));
  return CreateTarTo(*dir, path::Base(*abs), compression, sink, options, packed);
}

Status CreateTarTo(const fs::Dir& folder, const std::string& name, const Compression& compression, const Sink& sink,
                   const PackOptions& options, Packed* packed) {
  if (compression.level < 0 || compression.level > MaxLevel(compression.method))
    return Errorf("compression level out of range: {} (1-{})", compression.level, MaxLevel(compression.method));
  Utf8Names utf8;
  Packer packer(sink, options);
  if (auto s = packer.Open(compression); !s) {
    packer.Abandon();
    return s;
  }
  if (auto s = fs::WalkTree(folder, name, packer, {.sorted = true}); !s) {
    packer.Abandon();
    return Fail(Wrap("failed to walk directory", s.error()));
  }
  VTN_TRY(packer.Close());
  if (packed != nullptr) *packed = packer.Take();
  return Ok();
}

Result<uint64_t> MeasureTar(const fs::Dir& folder, const std::string& name, const PackOptions& options) {
  Packer measure(options);
  if (auto s = fs::WalkTree(folder, name, measure, {.sorted = true}); !s)
    return Fail(Wrap("failed to walk directory", s.error()));
  return measure.measured();
}

Extraction::Extraction(fs::Fd root, std::string shown, mode_t mode)
    : impl_(std::make_unique<Impl>(std::move(root), std::move(shown), mode)) {}
Extraction::~Extraction() = default;
Status Extraction::Run(const Source& source) { return impl_->Run(source); }
Status Extraction::Finish() { return impl_->Finish(); }
Status Extraction::Sync() { return impl_->Sync(); }
Status Extraction::Named() { return impl_->Named(); }
int Extraction::Written() const { return impl_->written(); }
int Extraction::Skipped() const { return impl_->skipped(); }
int Extraction::Selected() const { return impl_->selected(); }
void Extraction::Select(std::function<bool(const std::string&, bool)> selected, std::vector<std::string> needed) {
  impl_->Select(std::move(selected), std::move(needed));
}

// ---------------------------------------------------------------- reading only

// The producer pushes pieces; the reader thread pulls them through
// libarchive's read callback. A piece stays the producer's: Feed returns
// only once the reader has asked for the next one (or stopped), so the
// bytes are never copied.
class Reading::Impl {
 public:
  explicit Impl(bool list, EntrySink each = {}) : list_(list || each), each_(std::move(each)) {}
  ~Impl() {
    if (thread_.joinable()) (void)End();
  }

  Status Feed(std::span<const uint8_t> piece) {
    if (piece.empty() || (decided_ && !scanned_.tar)) return Ok();
    if (!decided_) {
      // The front decides, as extraction decides: enough of it to look
      // through a gzip header at the first decompressed bytes.
      front_.insert(front_.end(), piece.begin(), piece.end());
      if (front_.size() < kFront) return Ok();
      return Decide();
    }
    return Push(piece);
  }

  Result<Scanned> End() {
    if (!decided_) VTN_TRY(Decide());
    if (thread_.joinable()) {
      {
        std::lock_guard lock(m_);
        ended_ = true;
      }
      cv_.notify_all();
      thread_.join();
    }
    if (error_) return Fail(*error_);
    return std::move(scanned_);
  }

 private:
  // A zstd block decodes whole: up to 128 KiB of it before the first byte.
  static constexpr size_t kFront = 1024 * 1024;

  Status Decide() {
    decided_ = true;
    scanned_.tar = IsTarArchive(front_);
    if (scanned_.tar) {
      try {
        thread_ = std::thread([this] { Main(); });
      } catch (const std::exception& e) {
        return Errorf("failed to start archive reader: {}", e.what());
      }
      VTN_TRY(Push(front_));
    }
    memzero::SecretBytes().swap(front_);
    return Ok();
  }

  Status Push(std::span<const uint8_t> piece) {
    std::unique_lock lock(m_);
    if (done_) return Ok();
    piece_ = piece;
    pending_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !pending_ || done_; });
    return Ok();
  }

  void Main() {
    Utf8Names utf8;
    Source source = [this]() -> Result<std::span<const uint8_t>> {
      std::unique_lock lock(m_);
      if (taken_) {  // the reader is done with the piece it was given last
        taken_ = false;
        pending_ = false;
        cv_.notify_all();
      }
      cv_.wait(lock, [&] { return pending_ || ended_; });
      if (!pending_) return std::span<const uint8_t>();
      taken_ = true;
      return piece_;
    };
    // Nothing may leave the thread: an allocation that fails here ends the
    // reading as any other failure does, and the producer tells it.
    Status st = [&]() -> Status {
      try {
        if (testpoint::Value("FAIL_ALLOC") == "reader") throw std::bad_alloc();
        return ReadAll(source);
      } catch (const std::bad_alloc&) {
        return Fail(Error{"out of memory"});
      }
    }();
    std::lock_guard lock(m_);
    if (!st) error_ = st.error();
    done_ = true;
    pending_ = false;
    cv_.notify_all();
  }

  Status ReadAll(const Source& source) {
    ReadContext ctx;
    ctx.source = &source;
    int rc = ARCHIVE_OK;
    Reader a = OpenReader(ctx, /*tar=*/true, &rc);
    if (rc != ARCHIVE_OK) return Fail(Wrap("failed to read tar header", a ? ArchiveError(a.get(), ctx.error) : Error{"out of memory"}));
    for (;;) {
      archive_entry* e = nullptr;
      rc = archive_read_next_header(a.get(), &e);
      if (rc == ARCHIVE_EOF) return Ok();
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(Wrap("failed to read tar header", ArchiveError(a.get(), ctx.error)));
      ++scanned_.entries;
      const char* raw = archive_entry_pathname(e);
      std::string name = raw != nullptr ? raw : "";
      // Read through, so that damage inside an entry's data shows too.
      if (archive_read_data_skip(a.get()) < ARCHIVE_WARN)
        return Fail(Wrap(fmt::format("failed to read tar entry {}", Name(name)), ArchiveError(a.get(), ctx.error)));
      if (!list_ && !each_) continue;
      auto text = [](const char* t) { return std::string(t != nullptr ? t : ""); };
      Listed l;
      l.name = std::move(name);
      l.mode = archive_entry_mode(e);
      l.user = text(archive_entry_uname(e));
      l.group = text(archive_entry_gname(e));
      l.uid = archive_entry_uid(e);
      l.gid = archive_entry_gid(e);
      l.size = archive_entry_size(e);
      l.mtime = archive_entry_mtime(e);
      if (const char* h = archive_entry_hardlink(e); h != nullptr) {
        l.link = h;
        l.hardlink = true;
      } else {
        l.link = text(archive_entry_symlink(e));
      }
      if (each_) {
        VTN_TRY(each_(l));
      } else {
        scanned_.listing.push_back(std::move(l));
      }
    }
  }

  const bool list_;
  const EntrySink each_;
  bool decided_ = false;
  memzero::SecretBytes front_;
  Scanned scanned_;          // written by the reader thread until it is done
  std::optional<Error> error_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::span<const uint8_t> piece_;
  bool pending_ = false;  // piece_ is handed over and not yet done with
  bool taken_ = false;    // the reader holds piece_
  bool ended_ = false;    // no more pieces
  bool done_ = false;     // the reader has stopped
};

Reading::Reading(bool keep_listing) : impl_(std::make_unique<Impl>(keep_listing)) {}
Reading::Reading(EntrySink each) : impl_(std::make_unique<Impl>(false, std::move(each))) {}
Reading::~Reading() = default;
Status Reading::Feed(std::span<const uint8_t> piece) { return impl_->Feed(piece); }
Result<Scanned> Reading::End() { return impl_->End(); }

bool IsTarArchive(std::span<const uint8_t> data) {
  constexpr size_t kMagicOffset = 257;
  constexpr size_t kNeeded = 262;
  constexpr std::string_view kMagic = "ustar";
  auto has_magic = [&](std::span<const uint8_t> b) {
    return b.size() >= kNeeded && std::memcmp(b.data() + kMagicOffset, kMagic.data(), kMagic.size()) == 0;
  };
  if (data.size() < 4) return has_magic(data);
  const bool gzip = data[0] == 0x1F && data[1] == 0x8B;
  const bool zstd = data[0] == 0x28 && data[1] == 0xB5 && data[2] == 0x2F && data[3] == 0xFD;
  if (!gzip && !zstd) return has_magic(data);

  Source source = WholeBuffer(data);
  ReadContext ctx;
  ctx.source = &source;
  int rc = ARCHIVE_OK;
  Reader a = OpenReader(ctx, /*tar=*/false, &rc);
  if (rc != ARCHIVE_OK) return false;
  archive_entry* e = nullptr;
  if (archive_read_next_header(a.get(), &e) != ARCHIVE_OK) return false;
  // Without a readable header the raw reader would pass the bytes through.
  if (archive_filter_code(a.get(), 0) != (gzip ? ARCHIVE_FILTER_GZIP : ARCHIVE_FILTER_ZSTD)) return false;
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
