/*
 * Builds the tab-completion script for bash, zsh or fish from the tree of command specs. The tree
 * is first flattened into a list of entries, parents before children, each keyed by its command
 * path; each shell's generator then turns that list into lookup functions and adds fixed shell
 * code. When the user completes a word, that shell code rebuilds the command path from the words
 * typed so far and looks it up. The paths made here and those rebuilt in the shell must therefore
 * be spelled alike, with single spaces and without the program's name.
 */
#include "cli/docs/completion.hpp"

#include <fmt/format.h>

#include <vector>

namespace vaulton::cli {
namespace {

// Both names carry their dashes ("--help", "-h"), and shortName is empty when there is none; the
// fish generator cuts the dashes off again by position.
struct FlagInfo {
  // `choices` is one string of words separated by spaces, since each shell splits it into
  // candidates itself; empty means no fixed choices.
  std::string longName, shortName, help, choices;
  // True only when the flag consumes the next word. A flag with an optional value stays false, as
  // its value can only follow "=", and the word after it must not be skipped.
  bool takesValue = false;
};

// One command of the tree as the scripts see it: the path below the root
// ("" for the root itself, "string encrypt"), its children and its flags.
struct Entry {
  std::string path;
  // Read by the fish generator alone; the bash and zsh scripts fall back to file names when they
  // have no command names to offer.
  bool takesFiles = false;
  std::vector<std::pair<std::string, std::string>> children;  // name, short help
  std::vector<FlagInfo> flags;
};

// Adds no leading space below the root: "" and "string" give "string", then "encrypt" gives
// "string encrypt". The shell walks join words the same way, so a change here must be made there
// too.
std::string Below(const std::string& path, const CommandSpec& c) {
  return path.empty() ? c.Name() : path + " " + c.Name();
}

// Gives the declared flags and then the ones added here: --help for every command, --version for
// the root only.
std::vector<FlagInfo> Flags(const CommandSpec& spec, bool isRoot) {
  std::vector<FlagInfo> flags;
  for (const FlagSpec& f : spec.flags) {
    flags.push_back({"--" + f.name, f.shorthand ? std::string{'-', f.shorthand} : "", f.help, f.choices,
                     f.type != FlagType::kBool && f.type != FlagType::kOptional});
  }
  flags.push_back({"--help", "-h", "help for " + spec.Name(), "", false});
  if (isRoot) flags.push_back({"--version", "-v", "version for " + spec.Name(), "", false});
  return flags;
}

// The help command takes a command path as its topic: below "help" the
// names of the tree are offered again, level by level, with help's flags.
void WalkTopics(const CommandSpec& topic, const std::string& path, const CommandSpec& help, std::vector<Entry>& out) {
  Entry e;
  e.path = path;
  // The topics include "help" itself, so "help help" gets an entry too. The recursion ends there
  // because the caller comes here only when the help command has no children.
  for (const CommandSpec& c : topic.children) e.children.push_back({c.Name(), c.short_help});
  e.flags = Flags(help, false);
  out.push_back(e);
  for (const CommandSpec& c : topic.children) WalkTopics(c, path + " " + c.Name(), help, out);
}

void Walk(const CommandSpec& spec, const std::string& path, const CommandSpec& root, std::vector<Entry>& out) {
  Entry e;
  e.path = path;
  // A command group without a handler takes no files, nor does a command whose rule is kNoArgs or
  // kAny.
  e.takesFiles = static_cast<bool>(spec.handler) && spec.rule != ArgRule::kNoArgs && spec.rule != ArgRule::kAny;
  for (const CommandSpec& c : spec.children) e.children.push_back({c.Name(), c.short_help});
  e.flags = Flags(spec, &spec == &root);
  out.push_back(e);
  for (const CommandSpec& c : spec.children) {
    // The root is recognised by its address, so `spec` must be the caller's own object and not a
    // copy. A help command with a handler or children of its own is walked like any other command.
    if (&spec == &root && c.Name() == "help" && !c.handler && c.children.empty()) {
      WalkTopics(root, Below(path, c), c, out);
    } else {
      Walk(c, Below(path, c), root, out);
    }
  }
}

// A single-quoted shell word.
std::string Sq(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // No escape works inside single quotes, so the quote is closed, an escaped one added and a new
    // one opened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

// Lists both spellings of each flag, as the shell walks compare the typed word as it stands. With
// `valueOnly`, just the flags whose next word has to be skipped.
std::vector<std::string> FlagNames(const Entry& e, bool valueOnly) {
  std::vector<std::string> names;
  for (const FlagInfo& f : e.flags) {
    if (valueOnly && !f.takesValue) continue;
    names.push_back(f.longName);
    if (!f.shortName.empty()) names.push_back(f.shortName);
  }
  return names;
}

// A shell function that prints a list chosen by the command path ($1).
std::string CaseFunction(const std::string& name, const std::vector<Entry>& entries,
                         std::string (*body)(const Entry&)) {
  std::string s = name + "() {\n    case \"$1\" in\n";
  for (const Entry& e : entries) {
    std::string b = body(e);
    // A path without a body gets no case, so the function prints nothing for it, which the scripts
    // read as an empty list.
    if (b.empty()) continue;
    s += "        " + Sq(e.path) + ") " + b + ";;\n";
  }
  return s + "    esac\n}\n\n";
}

// The key is the path, a space and the flag. For the root the path is empty and the key starts
// with that space, on both sides of the match. Flags with optional values are included, because
// their choices are offered after "=".
std::string ChoicesFunction(const std::string& name, const std::vector<Entry>& entries) {
  std::string s = name + "() {\n    case \"$1 $2\" in\n";
  for (const Entry& e : entries) {
    for (const FlagInfo& f : e.flags) {
      if (f.choices.empty()) continue;
      std::string pat = Sq(e.path + " " + f.longName);
      if (!f.shortName.empty()) {
        pat += '|';
        pat += Sq(e.path + " " + f.shortName);
      }
      s += "        " + pat + ") echo " + Sq(f.choices) + ";;\n";
    }
  }
  return s + "    esac\n}\n\n";
}

// The walk over the words typed before the current one ($typed), shared by
// bash and zsh: it follows command names, skips flags and the values of flags
// that take one, and sets $ended at a "--" that ends the flags.
constexpr std::string_view kPathWalk = R"SH(    for word in "${typed[@]}"; do
        if [[ -n "$value_for" ]]; then value_for=""; continue; fi
        if [[ "$word" == "--" ]]; then ended=1; break; fi
        if [[ "$word" == -* ]]; then
            if [[ " $(__vaulton_value_flags "$cmdpath") " == *" $word "* ]]; then value_for="$word"; fi
            continue
        fi
        if [[ " $(__vaulton_children "$cmdpath") " == *" $word "* ]]; then
            cmdpath="${cmdpath:+$cmdpath }$word"
        fi
    done
)SH";

// The lookups are plain lists separated by spaces, in syntax that bash and zsh share. The walk
// pads both list and word with spaces, so that only whole names match.
std::string CommonFunctions(const std::vector<Entry>& entries) {
  std::string s;
  s += CaseFunction("__vaulton_children", entries, [](const Entry& e) {
    std::vector<std::string> names;
    for (const auto& c : e.children) names.push_back(c.first);
    return names.empty() ? std::string() : "echo " + Sq(Join(names));
  });
  s += CaseFunction("__vaulton_flags", entries, [](const Entry& e) { return "echo " + Sq(Join(FlagNames(e, false))); });
  s += CaseFunction("__vaulton_value_flags", entries, [](const Entry& e) {
    auto names = FlagNames(e, true);
    return names.empty() ? std::string() : "echo " + Sq(Join(names));
  });
  s += ChoicesFunction("__vaulton_choices", entries);
  return s;
}

std::string Bash(const std::vector<Entry>& entries) {
  std::string s = "# bash completion for vaulton\n\n" + CommonFunctions(entries);
  // The last joined word is the one being completed and is taken off before the walk. For "encrypt
  // --kdf=pb", `typed` ends as just "encrypt" and `cur` as "--kdf=pb".
  s += R"SH(_vaulton() {
    local cur cmdpath="" value_for="" ended=0 glue=0 word i
    local -a typed=()
    COMPREPLY=()
    # bash splits "--kdf=pb" at the "=" into three words: join them again,
    # so that a flag and its value read as typed.
    for ((i = 1; i <= COMP_CWORD; i++)); do
        word="${COMP_WORDS[i]}"
        if [[ "$word" == "=" && ${#typed[@]} -gt 0 && "${typed[-1]}" == -* && "${typed[-1]}" != *=* ]]; then
            typed[-1]+="="
            glue=1
        elif (( glue )); then
            typed[-1]+="$word"
            glue=0
        else
            typed+=("$word")
        fi
    done
    cur="${typed[-1]}"
    unset 'typed[-1]'
)SH";
  s += kPathWalk;
  // Returning with COMPREPLY empty is how files are offered: "-o default" then completes file
  // names. A pending value is handled before the flag test, so a value that starts with "-" is not
  // completed as a flag.
  s += R"SH(    (( ended )) && return 0
    local choices
    if [[ -n "$value_for" ]]; then
        choices="$(__vaulton_choices "$cmdpath" "$value_for")"
        [[ -n "$choices" ]] && COMPREPLY=($(compgen -W "$choices" -- "$cur"))
        return 0
    fi
    if [[ "$cur" == -*=* ]]; then
        # The value after "=": bash replaces only the part after a "=" when
        # "=" breaks words, otherwise the whole word, flag included.
        choices="$(__vaulton_choices "$cmdpath" "${cur%%=*}")"
        [[ -n "$choices" ]] && COMPREPLY=($(compgen -W "$choices" -- "${cur#*=}"))
        [[ "$COMP_WORDBREAKS" != *=* ]] && COMPREPLY=("${COMPREPLY[@]/#/${cur%%=*}=}")
        return 0
    fi
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$(__vaulton_flags "$cmdpath")" -- "$cur"))
        return 0
    fi
    local children
    children="$(__vaulton_children "$cmdpath")"
    [[ -n "$children" ]] && COMPREPLY=($(compgen -W "$children" -- "$cur"))
    return 0
}

complete -o default -F _vaulton vaulton
)SH";
  return s;
}

std::string Zsh(const std::vector<Entry>& entries) {
  std::string s = "#compdef vaulton\n# zsh completion for vaulton\n\n" + CommonFunctions(entries);
  // Described lists for _describe: "name:description" per line.
  s += CaseFunction("__vaulton_described_children", entries, [](const Entry& e) {
    // The zsh code splits this output at line ends, one candidate per line, so a short help text
    // has to stay on one line.
    std::string lines;
    for (const auto& c : e.children) lines += (lines.empty() ? "" : "\n") + c.first + ":" + c.second;
    return lines.empty() ? std::string() : "print -r -- " + Sq(lines);
  });
  s += CaseFunction("__vaulton_described_flags", entries, [](const Entry& e) {
    std::string lines;
    for (const FlagInfo& f : e.flags) {
      lines += (lines.empty() ? "" : "\n") + f.longName + ":" + f.help;
      if (!f.shortName.empty()) lines += "\n" + f.shortName + ":" + f.help;
    }
    return "print -r -- " + Sq(lines);
  });
  s += R"SH(_vaulton() {
    local cmdpath="" value_for="" ended=0 word
    local -a typed=("${(@)words[2,CURRENT-1]}")
)SH";
  s += kPathWalk;
  // compset moves the flag and its "=" out of the part being matched, so choices are compared with
  // the value alone. The closing test lets the script work both ways: autoloaded as the function
  // _vaulton it completes at once, sourced it only registers itself.
  s += R"SH(    (( ended )) && { _files; return; }
    if [[ "$PREFIX" == -*=* && -z "$value_for" ]]; then
        value_for="${PREFIX%%=*}"
        compset -P '*='
    fi
    if [[ -n "$value_for" ]]; then
        local -a choices
        choices=(${=$(__vaulton_choices "$cmdpath" "$value_for")})
        if (( ${#choices} )); then compadd -- $choices; else _files; fi
        return
    fi
    if [[ "$PREFIX" == -* ]]; then
        local -a flags
        flags=("${(@f)$(__vaulton_described_flags "$cmdpath")}")
        _describe -t flags 'flag' flags
        return
    fi
    local -a cmds
    cmds=("${(@f)$(__vaulton_described_children "$cmdpath")}")
    if [[ -n "${cmds[1]}" ]]; then
        _describe -t commands 'command' cmds
        return
    fi
    _files
}

if [[ "${funcstack[1]}" == "_vaulton" ]]; then
    _vaulton "$@"
else
    compdef _vaulton vaulton
fi
)SH";
  return s;
}

// The fish functions that find the command path on the line, and the
// rules that hold for every command.
constexpr std::string_view kFishPath = R"SH(function __vaulton_path
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l p ''
    set -l skip 0
    for w in $tokens
        if test $skip = 1
            set skip 0
            continue
        end
        # Past a "--" every word is an argument: the path reads "--".
        if string match -q -- -- $w
            printf '%s\n' --
            return
        end
        if string match -q -- '-*' $w
            if contains -- $w (__vaulton_value_flags "$p")
                set skip 1
            end
            continue
        end
        if contains -- $w (__vaulton_children "$p")
            set p (string trim -- "$p $w")
        end
    end
    echo $p
end

complete -c vaulton -f
complete -c vaulton -n 'string match -q -- -- (__vaulton_path)' -F
)SH";

// The completions of one command: its children, its flags, its files.
std::string FishEntry(const Entry& e) {
  std::string s;
  // The condition is quoted as a whole, so fish evaluates it at each completion and not when the
  // script loads. After a "--" the path reads "--", which none of these conditions is meant to
  // match.
  std::string cond = "-n " + Sq("test (__vaulton_path) = \"" + e.path + "\"");
  for (const auto& c : e.children) {
    s += "complete -c vaulton " + cond + " -a " + Sq(c.first) + " -d " + Sq(c.second) + "\n";
  }
  for (const FlagInfo& f : e.flags) {
    s += "complete -c vaulton " + cond;
    // fish wants the names without dashes: "-h" becomes "-s h" and "--help" becomes "-l help".
    if (!f.shortName.empty()) s += " -s " + f.shortName.substr(1);
    s += " -l " + f.longName.substr(2);
    // fish has no value that only follows "=": a flag such as --compress
    // gets no choices there, so that a word after it stays a file.
    if (!f.choices.empty() && f.takesValue) s += " -x -a " + Sq(f.choices);
    else if (f.takesValue) s += " -r -F";
    s += " -d " + Sq(f.help) + "\n";
  }
  // File names are switched off for the whole program by the general rules, so a command that
  // takes files has to turn them on again.
  if (e.takesFiles) s += "complete -c vaulton " + cond + " -F\n";
  return s;
}

std::string Fish(const std::vector<Entry>& entries) {
  std::string s = "# fish completion for vaulton\n\n";
  auto listFunction = [&](const std::string& name, auto body) {
    std::string f = "function " + name + "\n    switch \"$argv[1]\"\n";
    for (const Entry& e : entries) {
      std::vector<std::string> items = body(e);
      // Without this, printf with no arguments would still print an empty line, which fish reads
      // as a list of one empty item.
      if (items.empty()) continue;
      // The items stand unquoted, so each is an argument of its own and is printed on its own
      // line; fish splits command output at line ends, and `contains` needs such a list.
      f += "        case " + Sq(e.path) + "\n            printf '%s\\n' " + Join(items) + "\n";
    }
    return f + "    end\nend\n\n";
  };
  s += listFunction("__vaulton_children", [](const Entry& e) {
    std::vector<std::string> v;
    for (const auto& c : e.children) v.push_back(c.first);
    return v;
  });
  s += listFunction("__vaulton_value_flags", [](const Entry& e) { return FlagNames(e, true); });
  s += kFishPath;
  for (const Entry& e : entries) s += FishEntry(e);
  return s;
}

}  // namespace

std::string CompletionScript(std::string_view shell, const CommandSpec& root) {
  std::vector<Entry> entries;
  // The root's path is empty, in step with the shell walks, which drop the program's name before
  // they start.
  Walk(root, "", root, entries);
  if (shell == "bash") return Bash(entries);
  if (shell == "zsh") return Zsh(entries);
  if (shell == "fish") return Fish(entries);
  // An unknown shell name gives an empty script and no error, so the caller has to tell the two
  // apart.
  return "";
}

}  // namespace vaulton::cli
