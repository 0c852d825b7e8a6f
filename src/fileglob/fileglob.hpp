// Glob expansion with warnings for what is skipped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vaulton::fileglob {

struct ExpandResult {
  std::vector<std::string> Files;
  std::vector<std::string> Warnings;
};

// True if the argument contains "*", "?" or "[".
bool IsGlobPattern(std::string_view arg);

// The regular files a pattern matches, sorted, with a warning per skipped match.
[[nodiscard]] Result<ExpandResult> ExpandWithWarnings(std::string_view pattern);

// Refuses patterns that climb out through "..".
[[nodiscard]] Status validatePattern(std::string_view pattern);

// The matcher itself: files and folders alike, in the pattern's form, sorted.
[[nodiscard]] Result<std::vector<std::string>> Glob(std::string_view pattern);

}  // namespace vaulton::fileglob
