// What a handler receives from the parser: the command's path and the values
// of its flags, read by long name. A flag that cannot be read counts as
// false, empty or 0.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vaulton::cli {

struct Command {
  std::string path;  // names from the root down, joined by blanks: "vaulton string encrypt"
  std::map<std::string, bool, std::less<>> bools;
  std::map<std::string, std::string, std::less<>> strings;
  std::map<std::string, int64_t, std::less<>> ints;

  bool Bool(std::string_view name) const {
    auto it = bools.find(name);
    return it != bools.end() && it->second;
  }
  std::string String(std::string_view name) const {
    auto it = strings.find(name);
    return it == strings.end() ? std::string() : it->second;
  }
  int64_t Int(std::string_view name) const {
    auto it = ints.find(name);
    return it == ints.end() ? 0 : it->second;
  }
};

using Args = std::vector<std::string>;

// Handlers: each returns normally (exit status 0) or prints one error banner
// and ends the process with status 1 (Fatal).
void runEncrypt(const Command& cmd, const Args& args);
void runDecrypt(const Command& cmd, const Args& args);
void runHash(const Command& cmd, const Args& args);
void runHashes(const Command& cmd, const Args& args);
void runReveal(const Command& cmd, const Args& args);
void runKeygen(const Command& cmd, const Args& args);
void runKdfs(const Command& cmd, const Args& args);
void runVersion(const Command& cmd, const Args& args);
void runStringEncrypt(const Command& cmd, const Args& args);
void runStringDecrypt(const Command& cmd, const Args& args);
void runVerify(const Command& cmd, const Args& args);
void runList(const Command& cmd, const Args& args);
void runRekey(const Command& cmd, const Args& args);

// Error banner, then guard::Exit(1): the clean-ups run, and abandoned workers
// are never torn down by static destructors.
[[noreturn]] void Fatal(std::string_view message);
// Exit status 1 without a banner of its own (after a batch's summary).
[[noreturn]] void ExitFailure();

}  // namespace vaulton::cli
