// The hash and hashes commands.
#include <unistd.h>

#include <fmt/format.h>

#include "base/io.hpp"
#include "cli/collect.hpp"
#include "cli/command.hpp"
#include "cli/console.hpp"
#include "crypto/crypto.hpp"
#include "format/format.hpp"

namespace vaulton::cli {

void runHash(const Command&, const Args& args) {
  RequireStandardOutput();
  auto collected = collectFiles(args);
  if (!collected) Fatal(collected.error().message);
  for (const std::string& w : collected->Warnings) format::Warning(w);
  if (collected->Files.empty()) Fatal("No files to hash");

  // One file's failure never stops the others; it only sets the exit status.
  bool failed = false;
  for (const std::string& file : collected->Files) {
    auto digest = crypto::HashFile(file, "sha256");
    if (!digest) {
      format::Error(fmt::format("{}: {}", ShowName(file), digest.error().message));
      failed = true;
      continue;
    }
    format::Hash("SHA256", ShowName(file), *digest);
  }
  if (failed) ExitFailure();
}

void runHashes(const Command&, const Args&) {
  std::string out = "Available hash algorithms:\n";
  for (const std::string& name : crypto::GetAvailableHashes()) {
    out += crypto::IsWeakHash(name) ? fmt::format("  - {} (weak - not recommended)\n", name)
                                    : fmt::format("  - {}\n", name);
  }
  // A listing that cannot be written has no one to tell.
  (void)io::WriteAll(STDOUT_FILENO, out, "standard output");
}

}  // namespace vaulton::cli
