// Turns file arguments and glob patterns into one ordered, de-duplicated
// list of regular files, with a warning per skipped argument or match.
#pragma once

#include "base/error.hpp"
#include "cli/command.hpp"
#include "fileglob/fileglob.hpp"

namespace vaulton::cli {

[[nodiscard]] Result<fileglob::ExpandResult> collectFiles(const Args& args);

}  // namespace vaulton::cli
