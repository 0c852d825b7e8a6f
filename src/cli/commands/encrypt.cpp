#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/name.hpp"
#include "base/path.hpp"
#include "cli/app/batch.hpp"
#include "cli/app/cancel.hpp"
#include "cli/app/collect.hpp"
#include "cli/app/command.hpp"
#include "cli/app/console.hpp"
#include "cli/app/conceal.hpp"
#include "cli/commands/folder.hpp"
#include "cli/app/keymaterial.hpp"
#include "cli/app/verified.hpp"
#include "fileglob/fileglob.hpp"
#include "job/files.hpp"
#include "job/run.hpp"
#include "format/format.hpp"
#include "job/job.hpp"
#include "kdf/kdf.hpp"
#include "progress/progress.hpp"

namespace vaulton::cli {

namespace {

struct EncryptSwitches {
  bool keep = false;
  bool secureDelete = false;
  bool hideName = false;  // --hide-name or --stealth
  bool hideFile = false;  // --hide-file or --stealth
  bool stealth = false;
};

// Removes the original of a sealed file. kChanged: it changed since it was
// read (asked only where `checked`: no check came right before) and stays,
// and the caller drops the container. Any other failure is warned about.
// `overwritten`: secure deletion overwrote its contents.
enum class Removal { kDone, kChanged };
Removal RemoveOriginal(const job::Source& source, const EncryptSwitches& sw, const std::string& changed, bool checked,
                       bool* overwritten) {
  auto d = job::RemoveFile(source, sw.secureDelete, changed);
  if (!d && checked && d.error().Is(Code::kChanged) && d.error().errnum != ENOENT) return Removal::kChanged;
  if (!d) {
    progress::ClearLine();
    format::Warning(fmt::format("Failed to delete original: {}", d.error().message));
    return Removal::kDone;
  }
  for (const std::string& note : d->notOverwritten) {
    progress::ClearLine();
    format::Warning(note);
  }
  *overwritten = d->Overwritten();
  return Removal::kDone;
}

// The result line of one sealed file.
std::string EncryptedLine(const Name& shown, const std::string& output, std::string_view alg,
                          const EncryptSwitches& sw, bool hideFailed, bool kept, bool overwritten) {
  std::string line = sw.stealth ? fmt::format("Encrypted to {} [{}] (stealth mode)", Name(output), alg)
                                : fmt::format("Encrypted {} to {} [{}]", shown, Name(output), alg);
  if (!sw.stealth) {
    if (sw.hideName) line += " (filename hidden)";
    if (sw.hideFile && !hideFailed) line += " (file hidden)";
  }
  if (kept) {
    line += " (original kept)";
  } else if (sw.secureDelete && overwritten) {
    line += " (securely deleted)";
  }
  return line;
}

// The random name --hide-name gives the container of `file`, refused when
// the name is taken beside it.
Result<std::string> RandomOutputName(const std::string& file) {
  VTN_ASSIGN_OR_RETURN(std::string name, generateRandomFilename());
  const std::string target = path::Join(path::Dir(file), name);
  if (job::Exists(target)) return Fail(job::AlreadyExists(job::Existing::kRandomName, Name(target)));
  return name;
}

// Hides the container at `output` (--hide-file), which then names where it
// went. A failure fails the file with --stealth; otherwise it is warned
// about and sets `hideFailed`, and the original stays.
Status HideContainer(std::string& output, const Name& shown, const EncryptSwitches& sw, bool& hideFailed) {
  HideResult h = hideOutputFile(output);
  if (h.status) {
    output = h.path;
    return Ok();
  }
  if (sw.stealth) {
    return Errorf("stealth mode failed: {} (original kept, encrypted file visible at {})", h.status.error().message,
                  Name(output));
  }
  progress::ClearLine();
  format::Warning(fmt::format("Failed to hide file {}: {} (original kept)", shown, h.status.error().message));
  hideFailed = true;
  return Ok();
}

// Encrypts one file of the batch. It counts as failed with an "ERROR " line,
// and also when its hiding failed without --stealth.
FileOutcome EncryptOne(const CancelContext& cancel, const job::Named& input, const SharedKey& key,
                       kdf::Algorithm algorithm, const EncryptSwitches& sw) {
  const std::string& file = input.path();
  const Name shown(file);
  auto failure = [&](std::string message) { return FileOutcome{fmt::format("ERROR {}: {}", shown, message), true}; };
  std::string outputName;
  if (sw.hideName) {
    auto name = RandomOutputName(file);
    if (!name) return failure(name.error().message);
    outputName = std::move(*name);
  }

  job::FileResult r =
      sealFileWithTimeout(WithTimeout(cancel.Token(), kPerFileTimeout), input, key, algorithm, outputName);
  if (!r.status) return failure(r.status.error().message);
  std::string output = r.outputPath;
  const job::Source& source = *r.source;

  // A file written to while it was read never gets a container; one written
  // to after that, before its removal, holds content the container lacks:
  // the container is dropped and the original (the only copy of its newest
  // content) stays. A file that is gone has nothing left to keep. Where the
  // removal follows at once, its own check is this one.
  const std::string changed = fmt::format("input file changed while being encrypted: {} (original kept)", shown);
  auto dropContainer = [&] {
    if (auto d = job::deleteFile(output, false); !d) {
      return failure(fmt::format("input file changed while being encrypted: {} (original kept, {} may not match it)",
                                 shown, Name(output)));
    }
    return failure(changed);
  };
  const bool removeNow = !sw.keep && !sw.hideFile;
  if (!removeNow && source.Check() == job::Source::Now::kChanged) return dropContainer();

  bool hideFailed = false;
  if (sw.hideFile) {
    if (auto hidden = HideContainer(output, shown, sw, hideFailed); !hidden) return failure(hidden.error().message);
  }

  // The original goes only now that its encrypted form is in place.
  const bool kept = sw.keep || hideFailed;
  bool overwritten = false;  // removed by secure deletion, contents overwritten
  if (!kept && RemoveOriginal(source, sw, changed, removeNow, &overwritten) == Removal::kChanged) {
    return dropContainer();
  }
  return FileOutcome{EncryptedLine(shown, output, kdf::String(algorithm), sw, hideFailed, kept, overwritten),
                     hideFailed};
}

// encrypt --pipe: standard input sealed into one container (no stored name)
// on standard output, in constant memory. The tag goes out last, so a run
// that fails part-way leaves nothing that opens as a container.
// The compression --compress and --level ask for; a refusal is fatal.
archive::Compression CompressionOf(const EncryptOptions& opts) {
  archive::Compression c;
  if (opts.compress.empty()) {
    if (opts.level != 0) Fatal("--level requires --compress");
    return c;
  }
  if (opts.compress == "true" || opts.compress == "gzip") {
    c.method = archive::Method::kGzip;
  } else if (opts.compress == "zstd") {
    c.method = archive::Method::kZstd;
  } else {
    Fatal(fmt::format("unknown compression: {} (gzip or zstd)", Quote(opts.compress)));
  }
  if (opts.level < 0 || opts.level > archive::MaxLevel(c.method))
    Fatal(fmt::format("--level {} out of range for {} (1-{})", opts.level,
                      c.method == archive::Method::kZstd ? "zstd" : "gzip", archive::MaxLevel(c.method)));
  c.level = static_cast<int>(opts.level);
  return c;
}

void EncryptPipe(const EncryptOptions& opts, const Args& args) {
  if (!args.empty()) Fatal("--pipe takes no file arguments");
  const std::pair<bool, const char*> fileFlags[] = {
      {opts.folder, "folder"},       {!opts.compress.empty(), "compress"},   {opts.keep, "keep"},
      {opts.secureDelete, "secure-delete"}, {opts.hideName, "hide-name"}, {opts.hideFile, "hide-file"},
      {opts.stealth, "stealth"},     {!opts.output.empty(), "output"},
      {!opts.exclude.empty(), "exclude"}, {opts.excludeCaches, "exclude-caches"}, {opts.level != 0, "level"},
  };
  for (const auto& [given, flag] : fileFlags) {
    if (given) Fatal(fmt::format("--{} cannot be used with --pipe", flag));
  }
  if (isatty(STDOUT_FILENO) == 1) {
    Fatal("refusing to write encrypted data to a terminal (redirect standard output to a file or a pipe)");
  }
  // `< f >> f` would feed the output back into the input until the disk is full.
  if (struct stat in; fstat(STDIN_FILENO, &in) == 0) {
    RefuseOutputOntoInput(in, "refusing to encrypt: standard input and standard output are the same file");
  }
  auto algorithm = kdf::ParseAlgorithm(opts.kdf);
  if (!algorithm) Fatal(algorithm.error().message);
  SecretBytes key = RequireKeyMaterial(opts.key.fromStdin, true, opts.key.keyfile, opts.key.password,
                                       PasswordFrom::kTerminal);
  if (opts.key.keyfile.empty()) warnWeakPassword(key);

  StdoutSink stdout_sink;
  job::Input in = job::Input::Stream(StdinSource());
  job::Output out = job::Output::Sink(stdout_sink.Sink());
  progress::Live live(progress::InputSize(STDIN_FILENO));
  if (auto st = job::Seal(in, {key, *algorithm}, out); !st) stdout_sink.Fatal(st.error());
}

// encrypt --folder -o: the flags that cannot go with a path given for the
// container (its name is the one given, so none is drawn or hidden) and
// the ones that do nothing with standard output; refused before any
// password prompt.
void CheckFolderOutput(const EncryptOptions& opts) {
  if (opts.output.empty()) return;
  if (!opts.folder) Fatal("--output can only be used with --folder (a file is encrypted beside itself)");
  const std::pair<bool, const char*> naming[] = {
      {opts.stealth, "stealth"}, {opts.hideName, "hide-name"}, {opts.hideFile, "hide-file"}};
  for (const auto& [given, flag] : naming) {
    if (given) Fatal(fmt::format("--{} cannot be used with --output (the container takes the name given)", flag));
  }
  if (opts.output != "-") return;
  if (isatty(STDOUT_FILENO) == 1) {
    Fatal("refusing to write encrypted data to a terminal (redirect standard output to a file or a pipe)");
  }
  if (opts.secureDelete) {
    format::Warning("--secure-delete has no effect with --output - (the folder is always kept)");
  }
  if (opts.keep) format::Warning("--keep is redundant with --output - (the folder is always kept)");
}

// The switches of a run, with the warning their conflict calls for.
EncryptSwitches Switches(const EncryptOptions& opts) {
  EncryptSwitches sw;
  sw.keep = opts.keep;
  sw.secureDelete = opts.secureDelete;
  if (sw.keep && sw.secureDelete && opts.output != "-") {
    format::Warning(
        "--keep and --secure-delete conflict; --keep takes precedence (original file will be kept, not securely "
        "deleted)");
  }
  sw.stealth = opts.stealth;
  sw.hideName = opts.hideName || sw.stealth;
  sw.hideFile = opts.hideFile || sw.stealth;
  return sw;
}

// The --exclude patterns, parsed; --exclude and --exclude-caches are
// refused without --folder.
std::vector<fileglob::PathPattern> ExcludePatterns(const EncryptOptions& opts) {
  if (!opts.folder && !opts.exclude.empty()) {
    Fatal("--exclude requires --folder flag (use 'vaulton encrypt --folder <dir> --exclude PATTERN')");
  }
  if (!opts.folder && opts.excludeCaches) {
    Fatal("--exclude-caches requires --folder flag (use 'vaulton encrypt --folder <dir> --exclude-caches')");
  }
  return PatternsOf("--exclude", opts.exclude);
}

// The files the arguments name or match, each opened once; what is left
// out is warned about, and a run left with none ends here.
Inputs FilesToEncrypt(const Args& args, const job::Keyfile& keyfile) {
  auto collected = CollectInputs(args, keyfile, "use --folder to encrypt a folder");
  if (!collected) Fatal(collected.error().message);
  for (const auto& w : collected->Warnings) format::Warning(w);
  RequireFiles(*collected, "No files to encrypt");
  return std::move(*collected);
}

}  // namespace

void runEncrypt(const EncryptOptions& opts, const Args& args) {
  RequireStandardOutput(opts.pipe || opts.output == "-");
  if (opts.pipe) {
    EncryptPipe(opts, args);
    return;
  }
  // Everything that needs no key material is checked first: the flags, then
  // the inputs; only then is the password asked for.
  const bool folder = opts.folder;
  if (!opts.compress.empty() && !folder) {
    Fatal("--compress requires --folder flag (use 'vaulton encrypt --folder <dir> --compress')");
  }
  const archive::Compression compression = CompressionOf(opts);
  CheckFolderOutput(opts);
  auto algorithm = kdf::ParseAlgorithm(opts.kdf);
  if (!algorithm) Fatal(algorithm.error().message);
  const EncryptSwitches sw = Switches(opts);
  const job::Keyfile keyfile = job::Keyfile::At(opts.key.keyfile);
  std::vector<fileglob::PathPattern> exclude = ExcludePatterns(opts);

  Inputs inputs;
  if (folder) {
    if (args.size() != 1) Fatal("--folder requires exactly one directory path");
  } else {
    inputs = FilesToEncrypt(args, keyfile);
  }

  auto key = std::make_shared<SecretBytes>(
      RequireKeyMaterial(opts.key.fromStdin, true, opts.key.keyfile, opts.key.password));
  if (opts.key.keyfile.empty()) warnWeakPassword(*key);

  if (folder) {
    FolderOptions fo{compression, sw.keep,     sw.secureDelete,   sw.hideName,       sw.hideFile,
                     keyfile,       opts.output, std::move(exclude), opts.excludeCaches};
    auto r = encryptFolder(args[0], *key, *algorithm, fo);
    if (!r) Fatal(r.error().message);
    // Entries that could not be read are left out: the container holds the
    // rest, and the run fails all the same.
    if (*r == Sealed::kIncomplete) ExitFailure();
    return;
  }
  RunBatch(
      inputs, "Encrypting",
      [&](const CancelContext& cancel, const job::Named& file) { return EncryptOne(cancel, file, key, *algorithm, sw); });
}

}  // namespace vaulton::cli
