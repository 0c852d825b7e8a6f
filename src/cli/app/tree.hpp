// The command tree: every command with its use string, help texts, argument
// rule, handler and flags, in the order they are registered. The parser in
// root.cpp builds itself from this table. Each flag is bound to its member
// of the command's options struct (binding.hpp); the handler takes that
// struct, typed, and the parser passes it along with its type hidden.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "cli/app/command.hpp"

namespace vaulton::cli {

// kOptional is a boolean flag that may carry a value attached with "="
// ("--compress=zstd"): its value is "" when not given, "true" when given
// alone, else what was attached.
enum class FlagType { kBool, kString, kInt, kStrings, kOptional };

// A flag's value as parsed: a bool, a string, an int64_t or, for a flag that
// may be given more than once, every string it was given, after its FlagType.
using FlagValue = std::variant<bool, std::string, int64_t, std::vector<std::string>>;

// A command's options struct (options.hpp), of the type its handler takes.
using AnyOptions = std::any;

struct FlagSpec {
  std::string name;       // long name, without the dashes
  char shorthand = 0;     // one letter, or 0 for none
  FlagType type = FlagType::kBool;
  std::string def;        // default value as text ("" / "false" when none)
  std::string help;
  std::string choices;    // blank-separated values offered by shell completion
  // Stores the parsed value (or the default) into the flag's member of the
  // command's options.
  std::function<void(AnyOptions&, const FlagValue&)> store;
};

enum class ArgRule {
  kAny,          // any positional arguments, ignored
  kAtLeastOne,
  kExactlyOne,
  kNoArgs,
  kFileOrFolder,  // one or more arguments, or a flag that waives them (--folder, --pipe)
  kAtLeastOneOrPipe,  // one or more arguments, or a flag that waives them (--pipe)
};

// A handler with the type of its options hidden. Empty: the command has no
// handler of its own.
struct Handler {
  std::function<AnyOptions()> makeOptions;  // the options before any flag is stored
  // Whether the options waive the argument rule's need for arguments.
  std::function<bool(const AnyOptions&)> waivesArgs;
  std::function<void(const AnyOptions&, const Args&)> run;

  explicit operator bool() const { return static_cast<bool>(run); }
};

struct CommandSpec {
  std::string use;         // first word is the name
  std::string short_help;
  std::string long_help;
  ArgRule rule = ArgRule::kAny;
  Handler handler;  // none: the command shows its help
  std::vector<FlagSpec> flags;
  std::vector<CommandSpec> children;

  std::string Name() const { return use.substr(0, use.find(' ')); }
};

inline constexpr std::string_view kProgramName = "vaulton";

// The root of the tree (built once).
const CommandSpec& CommandTree();

// The argument rule's error, if any. `path` names the command in messages;
// `waived` says that the options let the command go without arguments.
[[nodiscard]] Status CheckArgs(ArgRule rule, std::string_view path, const Args& args, bool waived);

}  // namespace vaulton::cli
