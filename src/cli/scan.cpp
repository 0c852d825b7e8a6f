/*
 * Decrypts a container piece by piece into an archive reader, so that a scan writes no plaintext
 * out and gives a result only if both succeed.
 */
#include "cli/scan.hpp"

#include <fmt/format.h>

#include "crypto/crypto.hpp"
#include "job/files.hpp"

namespace vaulton::cli {

Result<ContainerScan> ScanContainer(const std::string& file, std::span<const uint8_t> key, bool keep_listing,
                                    const std::function<bool()>& cancelled) {
  ContainerScan scan;
  archive::Reading reading(keep_listing);
  crypto::ByteSink sink = [&](std::span<const uint8_t> piece) -> Status {
    // An empty function means the scan cannot be cancelled; calling it untested would throw.
    if (cancelled && cancelled()) return Fail(Error{"operation cancelled", Code::kCancelled});
    scan.size += piece.size();
    return reading.Feed(piece);
  };
  auto stored = job::DecryptFileToSink(file, key, sink);
  // The reader is stopped either way; what it found counts only for a
  // container whose tag matched.
  auto scanned = reading.End();
  // The decryption error goes first, because a broken stream may make the archive reader fail as
  // well.
  if (!stored) return Fail(stored.error());
  if (!scanned) return Fail(scanned.error());
  scan.stored = std::move(*stored);
  scan.archive = std::move(*scanned);
  return scan;
}

std::string HumanSize(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes) / 1024;
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  // 1536 bytes gives 1536 / 1024 = 1.5, printed as "1.5 KiB".
  return fmt::format("{:.1f} {}", v, kUnits[u]);
}

}  // namespace vaulton::cli
