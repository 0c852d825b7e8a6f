// Whole archives in memory for tests: a folder archived into a buffer, and a
// buffer unpacked into a folder that is created only when an entry is
// written, both over the streaming forms the program uses.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>
#include <utility>

#include "archive/archive.hpp"
#include "base/fs.hpp"
#include "base/io.hpp"
#include "memzero/memzero.hpp"

namespace vaulton::testing {

inline Result<memzero::SecretBytes> CreateTar(const std::string& folder, const archive::Compression& compression) {
  memzero::SecretBytes out;
  auto sink = [&out](std::span<const uint8_t> chunk) -> Status {
    out.insert(out.end(), chunk.begin(), chunk.end());
    return Ok();
  };
  VTN_TRY(archive::CreateTarTo(folder, compression, sink));
  return out;
}

inline Result<memzero::SecretBytes> CreateTar(const std::string& folder, bool compress) {
  return CreateTar(folder, archive::Compression{compress ? archive::Method::kGzip : archive::Method::kNone});
}

// Unpacks `data` under `destination` (created with its missing parents,
// 0755 less the creation mask), run, finished and named as the program
// does; a destination that did not exist before and got no entry is
// removed again. Returns the number of skipped entries.
inline Result<int> ExtractTar(std::span<const uint8_t> data, const std::string& destination) {
  struct stat st;
  const bool existed = ::lstat(destination.c_str(), &st) == 0;
  VTN_TRY(io::MkdirAll(destination, 0755));
  fs::Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.ok() || ::fstat(root.get(), &st) != 0) return Fail(SysError("open", destination, errno));
  if (::fchmod(root.get(), 0700) != 0) return Fail(SysError("chmod", destination, errno));
  archive::Extraction extraction(std::move(root), destination, st.st_mode & 07777);
  bool given = false;
  Status run = extraction.Run([&]() -> Result<std::span<const uint8_t>> {
    if (std::exchange(given, true)) return std::span<const uint8_t>();
    return data;
  });
  // Also after a failure: what was written gets its modes and times.
  Status finished = extraction.Finish();
  Status named = extraction.Named();
  if (!existed && extraction.Written() == 0) ::rmdir(destination.c_str());
  VTN_TRY(run);
  VTN_TRY(finished);
  VTN_TRY(named);
  return extraction.Skipped();
}

}  // namespace vaulton::testing
