#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "cli/app/collect.hpp"
#include "cli/app/command.hpp"
#include "cli/app/console.hpp"
#include "cli/app/keymaterial.hpp"
#include "cli/app/verified.hpp"
#include "base/name.hpp"
#include "progress/progress.hpp"

namespace vaulton::cli {

void runReveal(const RevealOptions& opts, const Args& args) {
  RequireStandardOutput();
  if (args.size() != 1) Fatal(fmt::format("accepts 1 arg(s), received {}", args.size()));
  const std::string& file = args[0];

  // The file is checked before the key material, so a bad path is reported
  // before any password prompt.
  const job::Named input = OneFile(file);
  RefuseOutputOntoInput(*input.status(), "refusing to decrypt: standard output is the encrypted file");

  SecretBytes key = RequireKeyMaterial(opts.key.fromStdin, false, opts.key.keyfile, opts.key.password);

  // Standard output carries the plaintext and nothing else, and only once
  // its tag has matched; memory stays the same whatever the file's size.
  PrintVerified([&](const job::ByteSink& out) { return progress::Shown(0, [&] { return OpenVerified(input, key, out); }, true); }, "");
  // SecretBytes wipes the key material as it goes out of scope.
}

}  // namespace vaulton::cli
