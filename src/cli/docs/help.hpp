// What the parser's help shows of each command, for the other views drawn
// from the same table (the manual page), so that they cannot drift apart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/app/tree.hpp"

namespace vaulton::cli {

// One line of a command's "Flags:" list.
struct HelpFlag {
  char shorthand = 0;  // 0: none
  std::string name;    // long name, without the dashes
  std::string type;    // "string", "int", or empty for a boolean
  std::string help;    // the help text, with the default where help shows one
};

// The command table with the parser's own "completion" and "help" commands.
const CommandSpec& FullTree();

// The flags help lists for `spec`, in order: its own, then -h/--help, then
// (on the root only) -v/--version.
std::vector<HelpFlag> HelpFlags(const CommandSpec& spec, bool isRoot);

// The first usage line: the root's use string as written; below the root,
// "<parent path> <use> [flags]".
std::string UseLine(const CommandSpec& spec, std::string_view parentPath, bool isRoot);

}  // namespace vaulton::cli
