#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/path.hpp"
#include "cli/cancel.hpp"
#include "cli/collect.hpp"
#include "cli/command.hpp"
#include "cli/console.hpp"
#include "cli/folder.hpp"
#include "cli/keymaterial.hpp"
#include "cli/verified.hpp"
#include "crypto/crypto.hpp"
#include "format/format.hpp"
#include "progress/progress.hpp"

namespace vaulton::cli {

namespace {

constexpr const char* kKeepConflict =
    "--keep and --secure-delete conflict; --keep takes precedence (encrypted file will be kept, not securely "
    "deleted)";

void DecryptToStdout(const std::string& file, const SecretBytes& key, bool keep, bool secureDelete) {
  const struct stat before = Before(file);
  PrintVerified([&](const crypto::ByteSink& out) { return progress::Shown(progress::SizeOf(file), [&] { return crypto::DecryptFileVerified(file, key, out); }, true); },
                " (encrypted file kept)");
  if (!keep) (void)RemoveEncrypted(file, secureDelete, before);
}

// decrypt --pipe: a container on standard input, its plaintext on standard
// output once verified. Flags that need a file are refused before any
// password prompt.
void DecryptPipe(const Command& cmd, const Args& args) {
  if (!args.empty()) Fatal("--pipe takes no file arguments");
  if (cmd.Bool("extract")) Fatal("--extract cannot be used with --pipe");
  if (cmd.Bool("tmpfs")) Fatal("--tmpfs cannot be used with --pipe");
  if (!cmd.String("output").empty()) Fatal("--output cannot be used with --pipe");
  if (cmd.Bool("keep")) Fatal("--keep cannot be used with --pipe");
  if (cmd.Bool("secure-delete")) Fatal("--secure-delete cannot be used with --pipe");
  SecretBytes key = RequireKeyMaterial(cmd.Bool("stdin"), false, cmd.String("keyfile"), cmd.String("password"),
                                       PasswordFrom::kTerminal);
  PrintVerified([&](const crypto::ByteSink& out) { return progress::Shown(progress::InputSize(STDIN_FILENO), [&] { return crypto::DecryptVerified(StdinSource(), key, out); }, true); }, "");
}

void DecryptToPath(const std::string& file, const std::string& output, const SecretBytes& key, bool keep,
                   bool secureDelete) {
  auto absIn = path::Abs(file);
  auto absOut = path::Abs(output);
  if (absIn && absOut && *absIn == *absOut) Fatal(fmt::format("Output path resolves to input file: {}", ShowName(output)));
  struct stat st;
  if (lstat(output.c_str(), &st) == 0) {
    Fatal(fmt::format("Output file already exists: {} (refusing to overwrite)", ShowName(output)));
  }
  // Streamed: the output gets its name only once the whole content has been
  // authenticated, and a damaged container reads as one before any failure
  // to write. Its temporary file holds unverified plaintext: it is registered
  // with the guard, so a signal that ends the run removes it first.
  const struct stat before = Before(file);
  if (auto r = progress::Shown(progress::SizeOf(file), [&] { return crypto::DecryptFileTo(file, key, output, "Failed to write output file"); }); !r) Fatal(r.error().message);
  if (!keep) (void)RemoveEncrypted(file, secureDelete, before);
  format::Success(fmt::format("Decrypted {} to {}", ShowName(file), ShowName(output)));
}

// One file of the batch: decrypted next to itself, then its encrypted file
// removed unless kept.
FileOutcome DecryptOne(const CancelContext& cancel, const std::string& file, const std::shared_ptr<SecretBytes>& key,
                       bool keep, bool secureDelete) {
  const struct stat before = Before(file);
  crypto::FileResult r = decryptFileWithTimeout(WithTimeout(cancel.Token(), kPerFileTimeout), file, key,
                                                crypto::FileOptions{false, false});
  if (!r.status) return {fmt::format("ERROR {}: {}", ShowName(file), r.status.error().message), true};
  // The encrypted file goes only now that its plaintext is in place.
  if (keep) return {fmt::format("Decrypted {} to {} (encrypted file kept)", ShowName(file), ShowName(r.outputPath))};
  if (RemoveEncrypted(file, secureDelete, before, /*underProgress=*/true) == Removed::kOverwritten) {
    return {fmt::format("Decrypted {} to {} (securely deleted)", ShowName(file), ShowName(r.outputPath))};
  }
  return {fmt::format("Decrypted {} to {}", ShowName(file), ShowName(r.outputPath))};
}

}  // namespace

void runDecrypt(const Command& cmd, const Args& args) {
  RequireStandardOutput(cmd.Bool("pipe") || cmd.String("output") == "-");
  if (cmd.Bool("pipe")) {
    DecryptPipe(cmd, args);
    return;
  }
  const std::string output = cmd.String("output");
  const bool extract = cmd.Bool("extract");
  const bool secureDelete = cmd.Bool("secure-delete");

  // The password comes first: with --stdin it is asked for before any file
  // or flag is looked at.
  auto key = std::make_shared<SecretBytes>(
      RequireKeyMaterial(cmd.Bool("stdin"), false, cmd.String("keyfile"), cmd.String("password")));
  const bool keep = cmd.Bool("keep");
  const bool tmpfs = cmd.Bool("tmpfs");

  auto collected = collectFiles(args);
  if (!collected) Fatal(collected.error().message);
  for (const auto& w : collected->Warnings) format::Warning(w);
  const std::vector<std::string>& files = collected->Files;
  if (files.empty()) Fatal("No files to decrypt");

  if (extract) {
    if (!output.empty()) Fatal("--extract cannot be used with --output");
    if (tmpfs) Fatal("--tmpfs cannot be used with --extract");
    if (files.size() > 1) Fatal("--extract can only be used with a single file");
    if (keep && secureDelete) format::Warning(kKeepConflict);
    if (auto r = decryptAndExtract(files[0], *key, keep, secureDelete); !r) Fatal(r.error().message);
    return;
  }
  if (tmpfs && !output.empty()) Fatal("--tmpfs cannot be used with --output");
  if (tmpfs) {
    if (secureDelete) {
      format::Warning("--secure-delete is ignored with --tmpfs (encrypted files are always kept for safety)");
    }
    if (keep) format::Warning("--keep is redundant with --tmpfs (encrypted files are always kept)");
    if (auto r = decryptToTmpfs(files, *key); !r) Fatal(r.error().message);
    return;
  }
  if (keep && secureDelete) format::Warning(kKeepConflict);
  if (!output.empty() && files.size() > 1) {
    Fatal("--output flag can only be used with a single file, not patterns matching multiple files");
  }
  if (output == "-") {
    DecryptToStdout(files[0], *key, keep, secureDelete);
  } else if (!output.empty()) {
    DecryptToPath(files[0], output, *key, keep, secureDelete);
  } else {
    RunBatch(files, "Decrypting", [&](const CancelContext& cancel, const std::string& file) {
      return DecryptOne(cancel, file, key, keep, secureDelete);
    });
  }
}

}  // namespace vaulton::cli
