/*
 * Decrypts a container piece by piece into a reader that counts bytes and parses the archive,
 * holding back the findings until the opening has succeeded.
 */
#include "cli/app/scan.hpp"

#include <fmt/format.h>

#include "job/run.hpp"
#include "progress/progress.hpp"

namespace vaulton::cli {

Result<ContainerScan> ScanContainer(const job::Named& file, std::span<const uint8_t> key, bool keep_listing,
                                    const std::function<bool()>& cancelled) {
  ContainerScan scan;
  archive::Reading reading(keep_listing);
  job::ByteSink sink = [&](std::span<const uint8_t> piece) -> Status {
    if (cancelled && cancelled()) return Fail(Error{"operation cancelled", Code::kCancelled});
    scan.size += piece.size();
    return reading.Feed(piece);
  };
  // Pieces may arrive before the tag has been checked; that is tolerable because nothing leaves
  // this function until `stored` proves good.
  job::Output out = job::Output::Unverified(sink);
  auto stored = [&]() -> Result<std::string> {
    VTN_ASSIGN_OR_RETURN(job::Input in, job::Input::File(file, job::Holds::kContainer));
    return job::Open(in, key, out);
  }();
  // The reader is stopped either way; what it found counts only for a
  // container whose tag matched.
  auto scanned = reading.End();
  // The opening's error goes first: a failed opening can also cut the tar stream short, and the
  // reader's complaint would hide the cause.
  if (!stored) return Fail(stored.error());
  if (!scanned) return Fail(scanned.error());
  scan.stored = std::move(*stored);
  scan.archive = std::move(*scanned);
  return scan;
}

std::string HumanSize(uint64_t bytes) { return progress::HumanSize(bytes); }

}  // namespace vaulton::cli
