// Output concealment: random output names and hiding from listings.
#pragma once

#include <string>

#include "base/error.hpp"

namespace vaulton::cli {

// 32 lower-case hex digits from 16 random bytes.
[[nodiscard]] Result<std::string> generateRandomFilename();

struct HideResult {
  std::string path;  // where the file is now (the given path on failure)
  Status status;
};
// Renames the file to its dot-prefixed name in the same folder.
[[nodiscard]] HideResult hideOutputFile(const std::string& path);

}  // namespace vaulton::cli
