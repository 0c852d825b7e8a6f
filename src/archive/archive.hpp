// Tar archives of whole folders: ustar headers (PAX records where a name or
// value needs them), optionally compressed as one gzip member, and their safe
// extraction. The archive knows nothing of encryption; the folder flows seal
// and open its bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "memzero/memzero.hpp"

namespace vaulton::archive {

using memzero::SecretBytes;

// What the archive is to leave out besides what it cannot hold. `excluded`
// is asked of every entry below the folder, with its path inside the
// folder without the folder's own name ("docs/a.txt") and whether it is a
// folder; an excluded folder is not entered. With `exclude_caches` a folder
// holding a regular file "CACHEDIR.TAG" that begins with kCacheTagSignature
// is archived with that file alone.
struct PackOptions {
  std::function<bool(std::string_view path, bool folder)> excluded;
  bool exclude_caches = false;
};

inline constexpr std::string_view kCacheTagName = "CACHEDIR.TAG";
inline constexpr std::string_view kCacheTagSignature = "Signature: 8a477f597d28d172789f06886806bc55";

// What was left out of an archive, by reason. Each entry left out counts
// once, a folder for everything in it.
struct Packed {
  size_t special = 0;                    // FIFOs, sockets and devices
  std::vector<std::string> unreadable;   // archive names of entries that could not be opened or listed
  size_t excluded = 0;                   // matched by PackOptions::excluded
  size_t cached = 0;                     // inside folders tagged as caches
  size_t linked = 0;                     // further names of a file, stored as hard links
};

// Packs `folder` (cleaned lexically; a symbolic link, a non-directory and the
// root folder are refused) into one archive, handed to `sink` in order as it
// is produced; `packed`, when given, gets what was left out of it. Entries
// are named after the folder's real name, the last element of its absolute
// form ("." is archived under the working folder's own name): "mydir",
// "mydir/a", "mydir/a/z.txt", ..., visited depth first in byte-wise name
// order, each directory before its contents. Nothing below the folder is
// looked up by path: each file is read through its folder's descriptor.
// Symbolic links inside the folder are archived as links (their own mode,
// owner and time, never followed); FIFOs, sockets and devices are left out.
// A file that cannot be opened for want of rights, and a folder that cannot
// be opened or searched, are left out and named in `packed`; a failure to
// read a file whose header is written fails the whole archive. A regular
// file with more than one name is stored once, under the first of its names
// archived; its later names are hard link entries (size 0) naming that one.
// With `compress` the tar stream is gzipped at the default level; with a
// Compression, it is compressed as that names.
using Sink = std::function<Status(std::span<const uint8_t>)>;

// How the tar stream is compressed: not at all, as gzip (members of 1 MiB
// pieces each, deflated on every core, with no name and time 0 in their
// headers), or as one zstd frame compressed on every core. `level` 0 is
// the method's own default (gzip 6, zstd 3); otherwise 1-9 for gzip and
// 1-19 for zstd.
enum class Method { kNone, kGzip, kZstd };
struct Compression {
  Method method = Method::kNone;
  int level = 0;
};
// The levels a method takes, and its default.
int MaxLevel(Method method);
int DefaultLevel(Method method);

[[nodiscard]] Status CreateTarTo(const std::string& folder, const Compression& compression, const Sink& sink,
                                 const PackOptions& options = {}, Packed* packed = nullptr);
[[nodiscard]] inline Status CreateTarTo(const std::string& folder, bool compress, const Sink& sink,
                                        const PackOptions& options = {}, Packed* packed = nullptr) {
  return CreateTarTo(folder, Compression{compress ? Method::kGzip : Method::kNone}, sink, options, packed);
}
// The same for the folder open as `folder`, whose entries are named after
// `name`: nothing is looked up by path, so the folder archived is the one
// that was opened, whatever its name names meanwhile.
[[nodiscard]] Status CreateTarTo(const fs::Dir& folder, const std::string& name, const Compression& compression,
                                 const Sink& sink, const PackOptions& options = {}, Packed* packed = nullptr);
[[nodiscard]] inline Status CreateTarTo(const fs::Dir& folder, const std::string& name, bool compress,
                                        const Sink& sink, const PackOptions& options = {},
                                        Packed* packed = nullptr) {
  return CreateTarTo(folder, name, Compression{compress ? Method::kGzip : Method::kNone}, sink, options, packed);
}
// The bytes of file content CreateTarTo would read from the open `folder`
// with these options, found by a walk that opens no file and writes
// nothing: a total to show progress against. Files that change meanwhile
// make it differ from what is then archived.
[[nodiscard]] Result<uint64_t> MeasureTar(const fs::Dir& folder, const std::string& name,
                                          const PackOptions& options = {});

// An extraction unpacks a bare, gzip- or zstd-compressed archive (told apart
// by their first bytes, whatever the file is called) into an open
// folder. Regular files, directories and symbolic
// links are created with their archived modes (masked to 0777 and by the
// creation mask) and modification times, files at their declared size
// (holes included); run by root, with their archived owners too. A hard
// link becomes a second name of a regular file this same extraction wrote
// earlier, found through the folders it wrote and still holding the file it
// wrote there; one naming anything else (a name outside, absolute or
// climbing, a symbolic link, a folder, an entry still to come, a file not
// written by this run) stops the extraction before anything of that entry
// is written, as an unsafe name does. Devices, FIFOs and sockets are
// skipped and counted. Symbolic links are made last,
// once nothing more is written. Names that are absolute or climb
// out of the destination stop the extraction before anything of that entry
// is written, and nothing is ever written through a symbolic link found
// inside the destination. After a failure, what was written stays, and the
// message says how much and where.

// True when `data` looks like a tar archive: "ustar" at offset 257 of the
// bytes, or of their first 262 decompressed bytes when they are gzip or zstd.
bool IsTarArchive(std::span<const uint8_t> data);

// Gives the next chunk of archive bytes; an empty span means the end. The
// chunk must stay valid until the next call.
using Source = std::function<Result<std::span<const uint8_t>>()>;

// The extraction runs in two steps, reading from `source`, for a caller that
// decides between them whether the result is kept (an archive whose source
// is authenticated only at its end).
class Extraction {
 public:
  // The destination is the open folder `root` (an empty folder of the
  // caller's, kept 0700 meanwhile); `shown` names it in messages, and
  // Named() gives it `mode` less the creation mask.
  Extraction(fs::Fd root, std::string shown, mode_t mode);
  ~Extraction();
  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;

  // Limits the extraction to the entries `selected` takes, by their cleaned
  // names ("data/docs/a.txt") and whether they are folders, and the folders
  // that lead to them (given their archived modes when they were entries of
  // their own). The regular files named in `needed` are written too, as
  // selected hard links need them, and removed again by Finish() once those
  // links are made, with any folder that was made only for them. Called
  // before Run().
  void Select(std::function<bool(const std::string& name, bool folder)> selected, std::vector<std::string> needed);

  // Unpacks the entries up to the end of the archive, or to the first
  // failure (the messages above). Folders are left owner-accessible
  // (0700), so that what was written can still be removed; the source need
  // not have been read to its end.
  [[nodiscard]] Status Run(const Source& source);
  // Files, folders and links created so far, entries skipped, and entries
  // selected (all of them without Select()).
  int Written() const;
  int Skipped() const;
  int Selected() const;
  // Makes the symbolic links, then gives the folders their archived modes,
  // times (and owners, run by root), deepest first.
  [[nodiscard]] Status Finish();
  // Run by root, the destination's top stays 0700 while the entries inside
  // it get their owners; once it has its final name, this gives it back its
  // own mode (through the descriptor it was opened with).
  [[nodiscard]] Status Named();
  // Flushes the file system holding the destination, through a descriptor
  // opened before the first entry was written: everything written, with
  // its modes and times, is on the disk when this returns.
  [[nodiscard]] Status Sync();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- reading without extracting ----

// One entry as a listing shows it.
struct Listed {
  std::string name;   // as stored
  mode_t mode = 0;    // type and permission bits
  std::string user;   // owner names; empty when the archive has none
  std::string group;
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string link;   // a symbolic link's target, or what a hard link names
  bool hardlink = false;
};

// What reading an archive to its end found.
struct Scanned {
  bool tar = false;  // the bytes began as a tar archive (IsTarArchive)
  uint64_t entries = 0;
  std::vector<Listed> listing;  // kept only when asked for
};

// Takes each entry as it is read, in order; a failure stops the reading
// and End() gives it back unchanged.
using EntrySink = std::function<Status(const Listed&)>;

// Reads bytes that a producer pushes (a container's plaintext as it is
// opened) as a tar archive, to its end, on a thread of its own, in constant
// memory (but for the listing, when one is kept). Whether the bytes are an
// archive at all is decided on their front, as extraction decides it; bytes
// that are not are only counted. An allocation that fails on the reader's
// thread stops it with the error "out of memory".
class Reading {
 public:
  explicit Reading(bool keep_listing);
  // Hands each entry to `each` as it is read, on the reader's thread (the
  // producer waits in Feed meanwhile), and keeps none.
  explicit Reading(EntrySink each);
  ~Reading();
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

  // The next bytes; returns once the reader is done with them. Never fails:
  // after the reader has stopped, bytes are dropped.
  [[nodiscard]] Status Feed(std::span<const uint8_t> piece);
  // No more bytes: waits for the reader. An archive that does not read to
  // its end without error gives "failed to read tar header: %w" or
  // "failed to read tar entry %s: %w".
  [[nodiscard]] Result<Scanned> End();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vaulton::archive
