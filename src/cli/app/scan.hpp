// A container read once to its end without writing anything: its tag
// checked and, for a folder archive, its tar stream read through. What
// verify and list report comes from here, and only once the tag matched.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "archive/archive.hpp"
#include "base/error.hpp"
#include "job/run.hpp"

namespace vaulton::cli {

struct ContainerScan {
  std::string stored;  // the stored name; empty when none
  uint64_t size = 0;   // bytes of content
  archive::Scanned archive;
};

// One pass over the container file, in constant memory (but for the
// listing, kept when asked for). The errors of opening are decrypt's;
// a folder archive that does not read to its end fails with the tar
// reader's error. `cancelled`, when given, is asked between pieces.
[[nodiscard]] Result<ContainerScan> ScanContainer(const job::Named& file, std::span<const uint8_t> key,
                                                  bool keep_listing, const std::function<bool()>& cancelled = {});

// A size as people read it: "512 B", "1.2 MiB".
std::string HumanSize(uint64_t bytes);

}  // namespace vaulton::cli
