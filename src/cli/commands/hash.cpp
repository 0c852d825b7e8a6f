// The hash and hashes commands.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/io.hpp"
#include "cli/app/collect.hpp"
#include "cli/app/command.hpp"
#include "cli/app/console.hpp"
#include "container/container.hpp"
#include "format/format.hpp"

namespace vaulton::cli {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

// The label of a hash line: the one the coreutils checkers (md5sum, sha1sum,
// sha224sum ... sha512sum, b2sum) read where one of them computes the
// algorithm, otherwise the name in capitals.
std::string Label(std::string_view name) {
  struct Known {
    std::string_view name, label;
  };
  static constexpr std::array<Known, 3> kCheckerLabels = {{
      {"blake2b512", "BLAKE2b"},
      {"blake2b384", "BLAKE2b-384"},
      {"blake2b256", "BLAKE2b-256"},
  }};
  for (const Known& k : kCheckerLabels) {
    if (k.name == name) return std::string(k.label);
  }
  std::string label(name);
  std::ranges::transform(label, label.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
  return label;
}

// A file named as it is (not a pattern) that is not a regular file here.
bool Unusable(const std::string& arg) {
  if (fileglob::IsGlobPattern(arg)) return false;
  auto st = fs::Lstat(arg);
  return !st || !S_ISREG(st->st_mode);
}

}  // namespace

void runHash(const HashOptions& opts, const Args& args) {
  RequireStandardOutput();
  std::string algorithm = Lower(opts.algorithm);
  if (algorithm.empty()) algorithm = "sha256";
  const std::vector<std::string> available = container::GetAvailableHashes();
  if (std::ranges::find(available, algorithm) == available.end()) {
    Fatal(fmt::format("unsupported hash algorithm: {} (see 'vaulton hashes')", Name(algorithm)));
  }

  auto collected = collectFiles(args);
  if (!collected) Fatal(collected.error().message);
  for (const std::string& w : collected->Warnings) format::Warning(w);
  if (collected->Files.empty()) Fatal("No files to hash");

  // A named file that cannot be hashed fails the run (its warning is above);
  // one file's failure never stops the others, it only sets the exit status.
  bool failed = std::ranges::any_of(args, Unusable);
  const std::string label = Label(algorithm);
  for (const std::string& file : collected->Files) {
    auto digest = container::HashFile(file, algorithm);
    if (!digest) {
      format::Error(fmt::format("{}: {}", Name(file), digest.error().message));
      failed = true;
      continue;
    }
    format::Hash(label, Name(file), *digest);
  }
  if (failed) ExitFailure();
}

void runHashes(const NoOptions&, const Args&) {
  RequireStandardOutput();
  std::string out = "Available hash algorithms:\n";
  for (const std::string& name : container::GetAvailableHashes()) {
    out += container::IsWeakHash(name) ? fmt::format("  - {} (weak - not recommended)\n", name)
                                    : fmt::format("  - {}\n", name);
  }
  // A listing that cannot be written has no one to tell.
  (void)io::WriteAll(STDOUT_FILENO, out, "standard output");
}

}  // namespace vaulton::cli
