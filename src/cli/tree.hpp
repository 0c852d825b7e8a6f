// The command tree: every command with its use string, help texts, argument
// rule, handler and flags, in the order they are registered. The parser in
// root.cpp builds itself from this table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/command.hpp"

namespace vaulton::cli {

enum class FlagType { kBool, kString, kInt };

struct FlagSpec {
  std::string name;       // long name, without the dashes
  char shorthand = 0;     // one letter, or 0 for none
  FlagType type = FlagType::kBool;
  std::string def;        // default value as text ("" / "false" when none)
  std::string help;
  std::string choices;    // blank-separated values offered by shell completion
};

enum class ArgRule {
  kAny,          // any positional arguments, ignored
  kAtLeastOne,
  kExactlyOne,
  kNoArgs,
  kFileOrFolder,  // one or more arguments, or the folder or pipe flag
  kAtLeastOneOrPipe,  // one or more arguments, or the pipe flag
};

using Handler = void (*)(const Command&, const Args&);

struct CommandSpec {
  std::string use;         // first word is the name
  std::string short_help;
  std::string long_help;
  ArgRule rule = ArgRule::kAny;
  Handler handler = nullptr;  // none: the command shows its help
  std::vector<FlagSpec> flags;
  std::vector<CommandSpec> children;

  std::string Name() const { return use.substr(0, use.find(' ')); }
};

inline constexpr std::string_view kProgramName = "vaulton";

// The root of the tree (built once).
const CommandSpec& CommandTree();

// The argument rule's error, if any. `cmd` supplies the path and the folder flag.
[[nodiscard]] Status CheckArgs(ArgRule rule, const Command& cmd, const Args& args);

}  // namespace vaulton::cli
