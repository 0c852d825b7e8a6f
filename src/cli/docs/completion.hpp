// Shell completion scripts for bash, zsh and fish, generated from the
// command tree: they complete command names (also as the topic of help),
// flags and the fixed values of --kdf and --format (after a blank or "="),
// and fall back to file names for arguments and after "--".
#pragma once

#include <string>
#include <string_view>

#include "cli/app/tree.hpp"

namespace vaulton::cli {

// The script for "bash", "zsh" or "fish" (empty for any other name).
std::string CompletionScript(std::string_view shell, const CommandSpec& root);

}  // namespace vaulton::cli
