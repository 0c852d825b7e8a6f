// The command table's typed bindings: a flag is declared once, with its
// member of the command's options struct, and a command with its typed
// handler. Both come out as the plain FlagSpec and CommandSpec the parser,
// help, manual page and completions read.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cli/app/tree.hpp"

namespace vaulton::cli {

// A flag bound to its member of the options struct `Opts`.
template <class Opts>
struct BoundFlag {
  FlagSpec spec;  // its store is set once the command's type is hidden
  std::function<void(Opts&, const FlagValue&)> store;
};

// The flag --`name` (and -`shorthand`, unless 0), stored into `member`. Its
// type follows the member's: a bool (false unless given), a std::string, an
// int64_t, or a std::vector<std::string> for a flag that may be given more
// than once (its values in the order given); `def` is the value when the
// flag is not given, and shown in help for strings and integers.
template <class Opts, class T>
BoundFlag<Opts> Flag(T Opts::*member, std::string name, char shorthand, std::string help,
                     std::type_identity_t<T> def = T(), std::string choices = "") {
  static_assert(std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_same_v<T, int64_t> ||
                    std::is_same_v<T, std::vector<std::string>>,
                "a flag is a bool, a std::string, an int64_t or a std::vector<std::string>");
  FlagSpec spec{std::move(name), shorthand, FlagType::kBool, "false", std::move(help), std::move(choices), {}};
  if constexpr (std::is_same_v<T, std::string>) {
    spec.type = FlagType::kString;
    spec.def = std::move(def);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    spec.type = FlagType::kInt;
    spec.def = std::to_string(def);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    spec.type = FlagType::kStrings;
    spec.def = "";
  }
  return {std::move(spec), [member](Opts& o, const FlagValue& v) { o.*member = std::get<T>(v); }};
}

// The boolean flag --`name` that may carry a value attached with "=", stored
// into the string `member` ("" not given, "true" given alone).
template <class Opts>
BoundFlag<Opts> OptionalValueFlag(std::string Opts::*member, std::string name, char shorthand, std::string help,
                                  std::string choices = "") {
  FlagSpec spec{std::move(name), shorthand, FlagType::kOptional, "", std::move(help), std::move(choices), {}};
  return {std::move(spec), [member](Opts& o, const FlagValue& v) { o.*member = std::get<std::string>(v); }};
}

// The flags of a part of `Opts` (such as its KeyOptions), stored into that part.
template <class Opts, class Part>
std::vector<BoundFlag<Opts>> Within(Part Opts::*part, std::vector<BoundFlag<Part>> flags) {
  std::vector<BoundFlag<Opts>> out;
  for (BoundFlag<Part>& f : flags) {
    out.push_back({std::move(f.spec), [part, store = std::move(f.store)](Opts& o, const FlagValue& v) {
                     store(o.*part, v);
                   }});
  }
  return out;
}

template <class Opts>
using FlagGroups = std::initializer_list<std::vector<BoundFlag<Opts>>>;

// A command whose handler takes `Opts`: its flags, group after group in the
// order help lists them, and the boolean members that waive the argument
// rule's need for arguments (for kFileOrFolder and kAtLeastOneOrPipe).
template <class Opts>
CommandSpec Command(std::string use, std::string shortHelp, std::string longHelp, ArgRule rule,
                    void (*run)(const Opts&, const Args&), std::type_identity_t<FlagGroups<Opts>> flags = {},
                    std::vector<bool Opts::*> waivingArgs = {}) {
  CommandSpec c{std::move(use), std::move(shortHelp), std::move(longHelp), rule, {}, {}, {}};
  c.handler.makeOptions = [] { return AnyOptions(Opts{}); };
  c.handler.waivesArgs = [members = std::move(waivingArgs)](const AnyOptions& o) {
    const Opts& opts = std::any_cast<const Opts&>(o);
    return std::ranges::any_of(members, [&](bool Opts::*m) { return opts.*m; });
  };
  c.handler.run = [run](const AnyOptions& o, const Args& args) { run(std::any_cast<const Opts&>(o), args); };
  for (const std::vector<BoundFlag<Opts>>& group : flags) {
    for (const BoundFlag<Opts>& f : group) {
      FlagSpec spec = f.spec;
      spec.store = [store = f.store](AnyOptions& o, const FlagValue& v) { store(std::any_cast<Opts&>(o), v); };
      c.flags.push_back(std::move(spec));
    }
  }
  return c;
}

}  // namespace vaulton::cli
