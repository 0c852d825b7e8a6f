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

#include "base/error.hpp"
#include "memzero/memzero.hpp"

namespace vaulton::archive {

using memzero::SecretBytes;

// Packs `folder` (cleaned lexically; a symbolic link, a non-directory and the
// root folder are refused) into one archive held in memory. Entries are named
// after the folder's real name, the last element of its absolute form ("."
// is archived under the working folder's own name): "mydir", "mydir/a",
// "mydir/a/z.txt", ..., visited depth first in byte-wise name order, each
// directory before its contents. Nothing below the folder is looked up by
// path: each file is read through its folder's descriptor. Symbolic links
// inside the folder are left out. With `compress` the tar
// stream is one gzip member at the default level, with no name and time 0 in
// its header. Nothing is returned on failure.
[[nodiscard]] Result<SecretBytes> CreateTar(const std::string& folder, bool compress);

// Unpacks a bare or gzip-compressed archive under `destination`, creating it
// when the first entry is written. Regular files and directories are created
// with their archived modes (masked to 0777 and by the creation mask) and
// modification times, files at their declared size (holes included); links,
// devices and FIFOs are skipped and counted. Names that are absolute or climb
// out of the destination stop the extraction before anything of that entry
// is written, and nothing is ever written through a symbolic link found
// inside the destination. Returns the number of skipped entries. After a
// failure, what was written stays, and the message says how much and where.
[[nodiscard]] Result<int> ExtractTar(std::span<const uint8_t> data, const std::string& destination);

// True when `data` looks like a tar archive: "ustar" at offset 257 of the
// bytes, or of their first 262 decompressed bytes when they are gzip.
bool IsTarArchive(std::span<const uint8_t> data);

// ---- streaming forms, for archives that do not fit in memory ----

// Receives the archive bytes in order, as they are produced.
using Sink = std::function<Status(std::span<const uint8_t>)>;
// Gives the next chunk of archive bytes; an empty span means the end. The
// chunk must stay valid until the next call.
using Source = std::function<Result<std::span<const uint8_t>>()>;

// CreateTar writing into `sink` instead of a buffer.
[[nodiscard]] Status CreateTarTo(const std::string& folder, bool compress, const Sink& sink);

// ExtractTar in two steps, reading from `source`, for a caller that decides
// between them whether the result is kept (an archive whose source is
// authenticated only at its end).
class Extraction {
 public:
  explicit Extraction(std::string destination);
  ~Extraction();
  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;

  // Unpacks the entries up to the end of the archive, or to the first
  // failure (the messages of ExtractTar). Folders are left owner-accessible
  // (0700), so that what was written can still be removed; the source need
  // not have been read to its end.
  [[nodiscard]] Status Run(const Source& source);
  // Files and folders created so far, and entries skipped.
  int Written() const;
  int Skipped() const;
  // Gives the folders their archived modes and times, deepest first.
  [[nodiscard]] Status Finish();
  // Flushes the file system holding the destination, through a descriptor
  // opened before the first entry was written: everything written, with
  // its modes and times, is on the disk when this returns.
  [[nodiscard]] Status Sync();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vaulton::archive
