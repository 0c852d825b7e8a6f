// The entry point's parser: CLI11 apps built from the command tree do the
// parsing (subcommands, short-flag bundles, values); help and usage texts
// are drawn from the tree; parser errors become "Error: <message>" and the
// command's usage on standard error with exit status 1.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <fmt/ranges.h>

#include "base/io.hpp"
#include "cli/cli.hpp"
#include "cli/app/command.hpp"
#include "cli/docs/completion.hpp"
#include "cli/docs/help.hpp"
#include "cli/app/parser.hpp"
#include "cli/app/tree.hpp"

namespace vaulton::cli {
namespace {

struct BuildInfo {
  std::string version = "dev";
  std::string commit = "none";
  std::string date = "unknown";
};

BuildInfo& Build() {
  static BuildInfo info;
  return info;
}

void Out(std::string_view s) { (void)io::WriteAll(STDOUT_FILENO, s, "stdout"); }
void Err(std::string_view s) { (void)io::WriteAll(STDERR_FILENO, s, "stderr"); }

// The parser's own commands, next to those of the tree.
CommandSpec HelpSpec() {
  return {"help [command]", "Help about any command",
          "Help provides help for any command in the application.\n"
          "Type vaulton help [path to command] for full details.",
          ArgRule::kAny, {}, {}, {}};
}

CommandSpec CompletionSpec() {
  auto shell = [](std::string name, std::string how) {
    return CommandSpec{name, "Generate the autocompletion script for " + name,
                       "Generate the autocompletion script for vaulton for the " + name + " shell.\n\n" + how,
                       ArgRule::kNoArgs, {}, {}, {}};
  };
  CommandSpec c{"completion [command]", "Generate the autocompletion script for the specified shell",
                "Generate the autocompletion script for vaulton for the specified shell.\n"
                "See each sub-command's help for details on how to use the generated script.",
                ArgRule::kAny, {}, {}, {}};
  c.children = {
      shell("bash", "To load completions in your current shell session:\n\n  source <(vaulton completion bash)\n\n"
                    "To load completions for every new session, write the script to\n"
                    "~/.local/share/bash-completion/completions/vaulton."),
      shell("zsh", "To load completions in your current shell session:\n\n  source <(vaulton completion zsh)\n\n"
                   "To load completions for every new session, write the script as _vaulton\n"
                   "into a directory on your $fpath."),
      shell("fish", "To load completions in your current shell session:\n\n  vaulton completion fish | source\n\n"
                    "To load completions for every new session, write the script to\n"
                    "~/.config/fish/completions/vaulton.fish."),
  };
  return c;
}

// One command of the tree bound to its CLI11 app, with the storage its
// flags are parsed into.
struct Node {
  const CommandSpec* spec = nullptr;
  CLI::App* app = nullptr;
  Node* parent = nullptr;
  std::string path;  // "vaulton string encrypt"
  std::vector<Node*> children;
  std::map<std::string, bool> bools;
  std::map<std::string, std::string> values;  // string and integer flags, as typed
  std::map<std::string, std::vector<std::string>> lists;  // flags given any number of times
  std::map<std::string, CLI::Option*> options;
};

std::string UseLine(const Node& n) {
  return UseLine(*n.spec, n.parent == nullptr ? "" : n.parent->path, n.parent == nullptr);
}

std::string UsageText(const Node& n) {
  std::string s = "Usage:\n  " + UseLine(n) + "\n";
  if (!n.children.empty()) s += "  " + n.path + " [command]\n";
  if (!n.children.empty()) {
    s += "\nAvailable Commands:\n";
    size_t w = 0;
    for (const Node* c : n.children) w = std::max(w, c->spec->Name().size());
    for (const Node* c : n.children) s += "  " + fmt::format("{:<{}}", c->spec->Name(), w) + "   " + c->spec->short_help + "\n";
  }
  struct Row {
    std::string left, help;
  };
  std::vector<Row> rows;
  for (const HelpFlag& f : HelpFlags(*n.spec, n.parent == nullptr)) {
    std::string left = f.shorthand ? fmt::format("-{}, --{}", f.shorthand, f.name) : "    --" + f.name;
    if (!f.type.empty()) left += " " + f.type;
    rows.push_back({left, f.help});
  }
  size_t w = 0;
  for (const Row& r : rows) w = std::max(w, r.left.size());
  s += "\nFlags:\n";
  for (const Row& r : rows) s += "  " + fmt::format("{:<{}}", r.left, w) + "   " + r.help + "\n";
  if (!n.children.empty()) s += "\nUse \"" + n.path + " [command] --help\" for more information about a command.\n";
  return s;
}

std::string HelpText(const Node& n) {
  const std::string& text = n.spec->long_help.empty() ? n.spec->short_help : n.spec->long_help;
  return text + "\n\n" + UsageText(n);
}

// "-5" is a value, not a flag.
bool LooksLikeFlag(std::string_view a) {
  if (a.size() < 2 || a[0] != '-') return false;
  return !(a[1] >= '0' && a[1] <= '9');
}

class Parser {
 public:
  Parser() : root_app_(FullTree().short_help, std::string(kProgramName)) {
    root_app_.add_flag("-v,--version", version_flag_, "version for vaulton");
    root_ = Bind(FullTree(), &root_app_, nullptr);
    Collect(FullTree());
  }

  int Run(const std::vector<std::string>& argv, const Dispatch& dispatch) {
    std::vector<std::string> head = argv, tail;
    SplitAtTerminator(head, tail);
    if (std::optional<int> answered = Parse(head)) return *answered;
    Node* node = Deepest();
    if (std::optional<int> refused = RefuseStrays(node)) return *refused;
    Args args = node->app->remaining();
    args.insert(args.end(), tail.begin(), tail.end());

    if (version_flag_) {
      Out(fmt::format("{} version {}\n", kProgramName, Build().version));
      return 0;
    }

    const Handler& handler = node->spec->handler;
    AnyOptions options = handler ? handler.makeOptions() : AnyOptions();
    if (std::optional<int> refused = StoreFlags(node, options)) return *refused;

    if (node->path == std::string(kProgramName) + " help") return RunHelp(args);
    if (node->parent != nullptr && node->parent->path == std::string(kProgramName) + " completion") {
      if (auto st = CheckArgs(node->spec->rule, node->path, args, false); !st) return Failure(*node, st.error().message);
      Out(CompletionScript(node->spec->Name(), FullTree()));
      return 0;
    }
    if (!handler) {
      if (node == root_ && !args.empty()) {
        return Failure(*node, fmt::format("unknown command {} for {}", Quote(args[0]), Quote(node->path)));
      }
      Out(HelpText(*node));
      return 0;
    }
    if (auto st = CheckArgs(node->spec->rule, node->path, args, handler.waivesArgs(options)); !st) {
      return Failure(*node, st.error().message);
    }
    dispatch(Invocation{node->spec, node->path, std::move(options), std::move(args)});
    return 0;
  }

  // Parses the words before "--"; the exit status where that already
  // answered (help) or failed.
  std::optional<int> Parse(const std::vector<std::string>& head) {
    std::vector<std::string> reversed(head.rbegin(), head.rend());
    try {
      root_app_.parse(std::move(reversed));
    } catch (const CLI::CallForHelp&) {
      Out(HelpText(*Deepest()));
      return 0;
    } catch (const CLI::ArgumentMismatch& e) {
      // "--password: 1 required TEXT missing": the flag ran out of arguments.
      std::string what = e.what();
      return Failure(*Deepest(), "flag needs an argument: " + what.substr(0, what.find(':')));
    } catch (const CLI::ConversionError& e) {
      // "Could not convert: --stdin = maybe": only boolean flags convert.
      std::string what = e.what();
      size_t colon = what.find(": "), eq = what.find(" = ");
      if (colon != std::string::npos && eq != std::string::npos && eq > colon) {
        return Failure(*Deepest(), fmt::format("invalid argument {} for {} flag: not a boolean",
                                               Quote(what.substr(eq + 3)), Quote(what.substr(colon + 2, eq - colon - 2))));
      }
      return Failure(*Deepest(), what);
    } catch (const CLI::ParseError& e) {
      return Failure(*Deepest(), e.what());
    }
    return std::nullopt;
  }

  // Unknown flags anywhere on the path, then stray words before the command.
  std::optional<int> RefuseStrays(Node* node) {
    for (Node* n = node; n != nullptr; n = n->parent) {
      for (const std::string& item : n->app->remaining()) {
        if (!LooksLikeFlag(item)) continue;
        if (item.starts_with("--")) return Failure(*n, "unknown flag: " + item.substr(0, item.find('=')));
        return Failure(*n, fmt::format("unknown shorthand flag: '{}' in {}", item[1], TypedBundle(item)));
      }
    }
    for (Node* n = node->parent; n != nullptr; n = n->parent) {
      std::vector<std::string> stray = n->app->remaining();
      if (!stray.empty()) return Failure(*n, fmt::format("unknown command {} for {}", Quote(stray[0]), Quote(n->path)));
    }
    return std::nullopt;
  }

  // Every flag of the command, given or not, stored into its options; the
  // exit status of a value that does not convert.
  std::optional<int> StoreFlags(Node* node, AnyOptions& options) {
    for (const FlagSpec& f : node->spec->flags) {
      bool given = node->options.at(f.name)->count() > 0;
      switch (f.type) {
        case FlagType::kBool:
          f.store(options, node->bools[f.name]);
          break;
        case FlagType::kString:
        case FlagType::kOptional:
          f.store(options, given ? node->values[f.name] : f.def);
          break;
        case FlagType::kStrings:
          f.store(options, given ? node->lists[f.name] : std::vector<std::string>{});
          break;
        case FlagType::kInt: {
          std::string text = given ? node->values[f.name] : f.def;
          int64_t v = 0;
          auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
          if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
            std::string why = ec == std::errc::result_out_of_range ? "value out of range" : "not a valid integer";
            std::string name = f.shorthand ? fmt::format("-{}, --{}", f.shorthand, f.name) : "--" + f.name;
            return Failure(*node, fmt::format("invalid argument {} for {} flag: {}", Quote(text), Quote(name), why));
          }
          f.store(options, v);
          break;
        }
      }
    }
    return std::nullopt;
  }

 private:
  Node* Bind(const CommandSpec& spec, CLI::App* app, Node* parent) {
    Node& n = nodes_.emplace_back();
    n.spec = &spec;
    n.app = app;
    n.parent = parent;
    n.path = parent == nullptr ? spec.Name() : parent->path + " " + spec.Name();
    app->set_help_flag("-h,--help", "help for " + spec.Name());
    // Positional arguments and unknown flags are collected, then judged here.
    app->allow_extras();
    for (const FlagSpec& f : spec.flags) {
      std::string names = f.shorthand ? fmt::format("-{},--{}", f.shorthand, f.name) : "--" + f.name;
      CLI::Option* opt;
      if (f.type == FlagType::kBool) {
        opt = app->add_flag(names, n.bools[f.name], f.help);
      } else if (f.type == FlagType::kOptional) {
        // Given alone it stores "true"; a value is taken only after "=".
        opt = app->add_flag(names, n.values[f.name], f.help);
        opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
      } else if (f.type == FlagType::kStrings) {
        // One value each time it is given, all of them kept.
        opt = app->add_option(names, n.lists[f.name], f.help);
        opt->expected(1);
        opt->allow_extra_args(false);
        opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      } else {
        opt = app->add_option(names, n.values[f.name], f.help);
        opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
      }
      n.options[f.name] = opt;
    }
    if (!spec.children.empty()) app->require_subcommand(0, 1);
    for (const CommandSpec& child : spec.children) {
      CLI::App* sub = app->add_subcommand(child.Name(), child.short_help);
      n.children.push_back(Bind(child, sub, &n));
    }
    return &n;
  }

  // The long and short names of every flag that takes a value, and the
  // long names of the boolean short flags.
  void Collect(const CommandSpec& spec) {
    for (const FlagSpec& f : spec.flags) {
      if (f.type == FlagType::kBool || f.type == FlagType::kOptional) {
        if (f.shorthand) bool_shorts_[f.shorthand].insert(f.name);
        continue;
      }
      value_longs_.insert("--" + f.name);
      if (f.shorthand) value_shorts_.insert(f.shorthand);
    }
    for (const CommandSpec& c : spec.children) Collect(c);
  }

  // Whether `a` is a flag that takes the next argument as its value.
  bool TakesNext(std::string_view a) const {
    if (a.starts_with("--")) return a.find('=') == std::string_view::npos && value_longs_.contains(std::string(a));
    if (!LooksLikeFlag(a)) return false;
    // A short bundle: the first value flag takes the rest of it, or the next argument.
    for (size_t i = 1; i < a.size(); ++i) {
      if (value_shorts_.contains(a[i])) return i + 1 == a.size();
    }
    return false;
  }

  // "--" ends the flags: what follows is positional. An empty "--name=" value
  // and "-x=value" are split so that the value is taken as written; a boolean
  // "-x=value" is given its long name.
  void SplitAtTerminator(std::vector<std::string>& head, std::vector<std::string>& tail) {
    std::vector<std::string> out;
    bool valueNext = false;
    for (size_t i = 0; i < head.size(); ++i) {
      const std::string& a = head[i];
      if (valueNext) {
        out.push_back(a);
        valueNext = false;
        continue;
      }
      if (a == "--") {
        tail.assign(head.begin() + static_cast<std::ptrdiff_t>(i) + 1, head.end());
        break;
      }
      if (a.starts_with("--") && a.ends_with("=") && value_longs_.contains(a.substr(0, a.size() - 1))) {
        out.push_back(a.substr(0, a.size() - 1));
        out.emplace_back();
        continue;
      }
      if (a.size() >= 3 && a[0] == '-' && a[2] == '=' && value_shorts_.contains(a[1])) {
        out.push_back(a.substr(0, 2));
        out.push_back(a.substr(3));
        continue;
      }
      if (auto it = bool_shorts_.find(a.size() >= 3 && a[0] == '-' && a[2] == '=' ? a[1] : '\0');
          it != bool_shorts_.end() && it->second.size() == 1) {
        out.push_back("--" + *it->second.begin() + a.substr(2));  // "-s=false" as "--stdin=false"
        continue;
      }
      out.push_back(a);
      if (LooksLikeFlag(a) && !a.starts_with("--")) bundles_.push_back(a);
      valueNext = TakesNext(a);
    }
    head = std::move(out);
  }

  // The parser hands back what is left of a short bundle from its first
  // unknown letter on ("-q" of "-sq"); messages name the bundle as typed:
  // the first one that ends so with no value-taking letter before the rest.
  std::string TypedBundle(const std::string& rest) const {
    for (const std::string& b : bundles_) {
      if (b.size() < rest.size() || !b.ends_with(std::string_view(rest).substr(1))) continue;
      std::string_view before = std::string_view(b).substr(1, b.size() - rest.size());
      if (std::none_of(before.begin(), before.end(), [&](char c) { return value_shorts_.contains(c); })) return b;
    }
    return rest;
  }

  Node* Deepest() {
    Node* n = root_;
    while (true) {
      auto subs = n->app->get_subcommands();
      if (subs.empty()) return n;
      Node* next = nullptr;
      for (Node* c : n->children) {
        if (c->app == subs.front()) next = c;
      }
      if (next == nullptr) return n;
      n = next;
    }
  }

  int Failure(const Node& n, std::string_view message) {
    Err(fmt::format("Error: {}\n", message) + UsageText(n));
    return 1;
  }

  int RunHelp(const Args& topic) {
    Node* n = root_;
    for (const std::string& word : topic) {
      auto it = std::find_if(n->children.begin(), n->children.end(),
                             [&](const Node* c) { return c->spec->Name() == word; });
      if (it == n->children.end()) {
        return Failure(*root_, fmt::format("unknown help topic {}", Quote(fmt::format("{}", fmt::join(topic, " ")))));
      }
      n = *it;
    }
    Out(HelpText(*n));
    return 0;
  }

  CLI::App root_app_;
  bool version_flag_ = false;
  std::deque<Node> nodes_;
  Node* root_ = nullptr;
  std::set<std::string> value_longs_;
  std::set<char> value_shorts_;
  std::map<char, std::set<std::string>> bool_shorts_;
  std::vector<std::string> bundles_;  // the short-flag words of the command line, in order
};

}  // namespace

const CommandSpec& FullTree() {
  static const CommandSpec tree = [] {
    CommandSpec t = CommandTree();
    t.children.push_back(CompletionSpec());
    t.children.push_back(HelpSpec());
    return t;
  }();
  return tree;
}

std::vector<HelpFlag> HelpFlags(const CommandSpec& spec, bool isRoot) {
  std::vector<HelpFlag> out;
  for (const FlagSpec& f : spec.flags) {
    HelpFlag h{f.shorthand, f.name, "", f.help};
    if (f.type == FlagType::kString) {
      h.type = "string";
      if (!f.def.empty()) h.help += " (default " + Quote(f.def) + ")";
    } else if (f.type == FlagType::kStrings) {
      h.type = "string";
      h.help += " (may be given more than once)";
    } else if (f.type == FlagType::kInt) {
      h.type = "int";
      // 0 stands for "not given" where the help names the defaults itself.
      if (f.def != "0") h.help += " (default " + f.def + ")";
    }
    out.push_back(std::move(h));
  }
  out.push_back({'h', "help", "", "help for " + spec.Name()});
  if (isRoot) out.push_back({'v', "version", "", "version for " + spec.Name()});
  return out;
}

std::string UseLine(const CommandSpec& spec, std::string_view parentPath, bool isRoot) {
  if (isRoot) return spec.use;
  return std::string(parentPath) + " " + spec.use + " [flags]";
}

void SetVersion(const std::string& version, const std::string& commit, const std::string& date) {
  Build() = {version, commit, date};
}

int ExecuteArgs(const std::vector<std::string>& args, const Dispatch& dispatch) {
  Parser parser;
  return parser.Run(args, dispatch);
}

int Execute(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return ExecuteArgs(args, [](const Invocation& invocation) { invocation.Run(); });
}

void runKdfs(const NoOptions&, const Args&) {
  Out("Available key derivation functions:\n"
      "  - argon2id (default): Memory-hard, GPU/ASIC resistant, ~200ms\n"
      "  - pbkdf2: HMAC-SHA512, 600,000 iterations\n");
}

void runVersion(const NoOptions&, const Args&) {
  const BuildInfo& b = Build();
  std::string s = fmt::format("Vaulton {}\n", b.version);
  if (b.commit != "none") s += fmt::format("  Commit: {}\n", b.commit);
  if (b.date != "unknown") s += fmt::format("  Built:  {}\n", b.date);
  Out(s);
}

}  // namespace vaulton::cli
