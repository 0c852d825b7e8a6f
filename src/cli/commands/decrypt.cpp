#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/name.hpp"
#include "base/path.hpp"
#include "cli/app/batch.hpp"
#include "cli/app/cancel.hpp"
#include "cli/app/collect.hpp"
#include "cli/app/command.hpp"
#include "cli/app/console.hpp"
#include "cli/commands/folder.hpp"
#include "cli/app/keymaterial.hpp"
#include "cli/app/verified.hpp"
#include "job/files.hpp"
#include "job/run.hpp"
#include "format/format.hpp"
#include "job/job.hpp"
#include "job/spool.hpp"
#include "progress/progress.hpp"

namespace vaulton::cli {

namespace {

constexpr const char* kOutputIsContainer = "refusing to decrypt: standard output is the encrypted file";

constexpr const char* kKeepConflict =
    "--keep and --secure-delete conflict; --keep takes precedence (encrypted file will be kept, not securely "
    "deleted)";

// decrypt -o -: the plaintext on standard output once verified. Standard
// output keeps nothing, so the encrypted file always stays.
void DecryptToStdout(const job::Named& file, const SecretBytes& key) {
  PrintVerified([&](const job::ByteSink& out) { return progress::Shown(0, [&] { return OpenVerified(file, key, out); }, true); },
                " (encrypted file kept)");
}

// decrypt --pipe: a container on standard input, its plaintext on standard
// output once verified. Flags that need a file are refused before any
// password prompt.
void DecryptPipe(const DecryptOptions& opts, const Args& args) {
  if (!args.empty()) Fatal("--pipe takes no file arguments");
  if (opts.extract) Fatal("--extract cannot be used with --pipe");
  if (opts.tmpfs) Fatal("--tmpfs cannot be used with --pipe");
  if (!opts.output.empty()) Fatal("--output cannot be used with --pipe");
  if (opts.keep) Fatal("--keep cannot be used with --pipe");
  if (opts.secureDelete) Fatal("--secure-delete cannot be used with --pipe");
  if (isatty(STDIN_FILENO) == 1) {
    Fatal("refusing to read encrypted data from a terminal (redirect standard input from a file or a pipe)");
  }
  if (struct stat in; fstat(STDIN_FILENO, &in) == 0) {
    RefuseOutputOntoInput(in, "refusing to decrypt: standard input and standard output are the same file");
  }
  SecretBytes key = RequireKeyMaterial(opts.key.fromStdin, false, opts.key.keyfile, opts.key.password,
                                       PasswordFrom::kTerminal);
  job::Input in = job::Input::Stream(StdinSource());
  PrintVerified([&](const job::ByteSink& out) { return progress::Shown(progress::InputSize(STDIN_FILENO), [&] { return OpenVerified(in, key, out); }, true); }, "");
}

void DecryptToPath(const job::Named& input, const std::string& output, const SecretBytes& key, bool keep,
                   bool secureDelete) {
  const std::string& file = input.path();
  auto absIn = path::Abs(file);
  auto absOut = path::Abs(output);
  if (absIn && absOut && *absIn == *absOut) Fatal(fmt::format("Output path resolves to input file: {}", Name(output)));
  if (job::Exists(output)) Fatal(job::AlreadyExists(job::Existing::kOutputFlag, Name(output)).message);
  // Streamed: the output gets its name only once the whole content has been
  // authenticated, and a damaged container reads as one before any failure
  // to write. Its temporary file holds unverified plaintext: it is registered
  // with the guard, so a signal that ends the run removes it first.
  auto opened = progress::Shown(0, [&]() -> Result<job::Source> {
    VTN_ASSIGN_OR_RETURN(job::Input in, job::Input::File(input, job::Holds::kContainer));
    job::Output out = job::Output::At(output, "Failed to write output file");
    VTN_TRY(job::Open(in, key, out));
    return in.Opened();
  });
  if (!opened) Fatal(opened.error());
  if (!keep) (void)RemoveEncrypted(*opened, secureDelete);
  format::Success(fmt::format("Decrypted {} to {}", Name(file), Name(output)));
}

// One file of the batch: decrypted next to itself, then its encrypted file
// removed unless kept.
FileOutcome DecryptOne(const CancelContext& cancel, const job::Named& input, const std::shared_ptr<SecretBytes>& key,
                       bool keep, bool secureDelete) {
  const std::string& file = input.path();
  job::FileResult r = openFileWithTimeout(WithTimeout(cancel.Token(), kPerFileTimeout), input, key);
  if (!r.status) return FailedFile(file, r.status.error());
  // The encrypted file goes only now that its plaintext is in place.
  if (keep) return {fmt::format("Decrypted {} to {} (encrypted file kept)", Name(file), Name(r.outputPath))};
  if (r.source && RemoveEncrypted(*r.source, secureDelete, /*underProgress=*/true) == Removed::kOverwritten) {
    return {fmt::format("Decrypted {} to {} (securely deleted)", Name(file), Name(r.outputPath))};
  }
  return {fmt::format("Decrypted {} to {}", Name(file), Name(r.outputPath))};
}


// The flags that cannot go together, refused before anything else.
void RefuseFlagConflicts(const DecryptOptions& opts) {
  if (opts.extract) {
    if (!opts.output.empty()) Fatal("--extract cannot be used with --output");
    if (opts.tmpfs) Fatal("--tmpfs cannot be used with --extract");
  } else if (opts.tmpfs && !opts.output.empty()) {
    Fatal("--tmpfs cannot be used with --output");
  }
  if (!opts.directory.empty() && !opts.extract) Fatal("--directory can only be used with --extract");
  if (!opts.include.empty() && !opts.extract) Fatal("--include can only be used with --extract");
}

// The --include patterns, each checked before anything is done.
// What the inputs (at least one) allow with these flags; a warning for a
// flag that does nothing in this mode.
void CheckInputsForMode(const DecryptOptions& opts, const std::vector<job::Named>& files) {
  if (opts.extract && files.size() > 1) Fatal("--extract can only be used with a single file");
  if (!opts.extract && !opts.tmpfs && !opts.output.empty() && files.size() > 1) {
    Fatal("--output flag can only be used with a single file, not patterns matching multiple files");
  }
  if (opts.tmpfs && !opts.extract) {
    if (opts.secureDelete) {
      format::Warning("--secure-delete is ignored with --tmpfs (encrypted files are always kept for safety)");
    }
    if (opts.keep) format::Warning("--keep is redundant with --tmpfs (encrypted files are always kept)");
  } else if (opts.output == "-") {
    if (opts.secureDelete) {
      format::Warning("--secure-delete has no effect with --output - (the encrypted file is always kept)");
    }
    if (opts.keep) format::Warning("--keep is redundant with --output - (the encrypted file is always kept)");
    if (files[0].status() != nullptr) RefuseOutputOntoInput(*files[0].status(), kOutputIsContainer);
  } else if (opts.keep && opts.secureDelete) {
    format::Warning(kKeepConflict);
  }
}

}  // namespace

void runDecrypt(const DecryptOptions& opts, const Args& args) {
  RequireStandardOutput(opts.pipe || opts.output == "-");
  if (opts.pipe) {
    DecryptPipe(opts, args);
    return;
  }
  // Everything that needs no key material is checked first: the flags, then
  // the inputs; only then is the password asked for.
  RefuseFlagConflicts(opts);
  const std::vector<fileglob::PathPattern> include = PatternsOf("--include", opts.include);
  auto collected = CollectInputs(args, job::Keyfile::At(opts.key.keyfile));
  if (!collected) Fatal(collected.error().message);
  for (const auto& w : collected->Warnings) format::Warning(w);
  RequireFiles(*collected, "No files to decrypt");
  const std::vector<job::Named>& files = collected->Files;
  CheckInputsForMode(opts, files);
  // Without a batch there are no result lines to hold them: the refused
  // named files are told before the work.
  const bool batch = !opts.extract && !opts.tmpfs && opts.output.empty();
  if (!batch) PrintRefused(*collected);

  auto key = std::make_shared<SecretBytes>(
      RequireKeyMaterial(opts.key.fromStdin, false, opts.key.keyfile, opts.key.password));

  const bool keep = opts.keep;
  const bool secureDelete = opts.secureDelete;
  if (opts.extract) {
    if (auto r = decryptAndExtract(files[0], *key, keep, secureDelete, opts.directory, include); !r) Fatal(r.error());
  } else if (opts.tmpfs) {
    if (auto r = decryptToTmpfs(files, *key); !r) Fatal(r.error());
  } else if (opts.output == "-") {
    DecryptToStdout(files[0], *key);
  } else if (!opts.output.empty()) {
    DecryptToPath(files[0], opts.output, *key, keep, secureDelete);
  } else {
    RunBatch(*collected, "Decrypting", [&](const CancelContext& cancel, const job::Named& file) {
      return DecryptOne(cancel, file, key, keep, secureDelete);
    });
    return;
  }
  // A named input that could not be used fails the run, whatever the mode.
  if (!collected->Refused.empty()) ExitFailure();
}

}  // namespace vaulton::cli
