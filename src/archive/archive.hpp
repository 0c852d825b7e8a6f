// Tar archives of whole folders: ustar headers (PAX records where a name or
// value needs them), optionally compressed as one gzip member, and their safe
// extraction. The archive knows nothing of encryption; the folder flows seal
// and open its bytes.
#pragma once

#include <cstdint>
#include <functional>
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
// (modes masked to 0777; directories always owner-writable); links, devices
// and FIFOs are skipped and counted. Names that are absolute or climb out of
// the destination stop the extraction before anything of that entry is
// written, and nothing is ever written through a symbolic link found inside
// the destination. Returns the number of skipped entries. After a failure,
// what was written stays, and the message says how much and where.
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
// ExtractTar reading from `source` instead of a buffer.
[[nodiscard]] Result<int> ExtractTarFrom(const Source& source, const std::string& destination);

}  // namespace vaulton::archive
