// verify: checks containers without opening them anywhere. Each one is read
// once, its tag checked and, for a folder archive, its tar stream read to
// its end; nothing is written and nothing is removed.
#include <fmt/format.h>

#include "cli/app/batch.hpp"
#include "cli/app/cancel.hpp"
#include "cli/app/collect.hpp"
#include "cli/app/command.hpp"
#include "cli/app/keymaterial.hpp"
#include "cli/app/scan.hpp"
#include "format/format.hpp"
#include "base/name.hpp"

namespace vaulton::cli {
namespace {

FileOutcome VerifyOne(const CancelContext& cancel, const job::Named& input, const SecretBytes& key) {
  const std::string& file = input.path();
  auto scan = ScanContainer(input, key, /*keep_listing=*/false, [&] { return cancel.Done(); });
  if (!scan) return FailedFile(file, scan.error());
  std::string what;
  if (!scan->stored.empty()) what = fmt::format("{}, ", Name(scan->stored));
  if (scan->archive.tar)
    what += fmt::format("folder archive, {} {}, ", scan->archive.entries, scan->archive.entries == 1 ? "entry" : "entries");
  return {fmt::format("Verified {} ({}{})", Name(file), what, HumanSize(scan->size))};
}

}  // namespace

void runVerify(const VerifyOptions& opts, const Args& args) {
  // The inputs are looked at before any password is asked for.
  auto collected = CollectInputs(args, job::Keyfile::At(opts.key.keyfile));
  if (!collected) Fatal(collected.error().message);
  for (const auto& w : collected->Warnings) format::Warning(w);
  RequireFiles(*collected, "No files to verify");

  SecretBytes key = RequireKeyMaterial(opts.key.fromStdin, false, opts.key.keyfile, opts.key.password);
  RunBatch(
      *collected, "Verifying",
      [&](const CancelContext& cancel, const job::Named& file) { return VerifyOne(cancel, file, key); });
}

}  // namespace vaulton::cli
