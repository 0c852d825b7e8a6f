#include "cli/app/collect.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/name.hpp"
#include "base/path.hpp"

namespace vaulton::cli {

namespace {

// How many collected files keep their descriptor open until their turn:
// enough for any command line typed by hand, few enough to leave the
// process room under its limit. Files beyond it are opened again when
// their turn comes.
size_t DescriptorBudget() {
  struct rlimit rl {};
  constexpr size_t kMost = 128;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMost;
  const auto soft = static_cast<size_t>(rl.rlim_cur);
  // Each held file also holds its folder; keep most of the limit free.
  return soft <= 64 ? 0 : std::min(kMost, (soft - 64) / 4);
}

// Why a named argument cannot be used, in plain words: what the lookup met
// ("no such file or directory"), not the call that met it.
std::string Unusable(const Name& shown, const Result<job::Named>& opened, std::string_view folderHint) {
  if (!opened) {
    const Error& e = opened.error();
    if (e.errnum == ELOOP) return fmt::format("{}: skipped (symbolic link)", shown);
    if (e.errnum != 0) return fmt::format("{}: {}", shown, ErrnoText(e.errnum));
    return fmt::format("{}: {}", shown, e.message);
  }
  std::string message = fmt::format("{}: skipped (not a regular file)", shown);
  if (S_ISDIR(opened->status()->st_mode) && !folderHint.empty()) message += fmt::format(" ({})", folderHint);
  return message;
}

// One run of Collect: the inputs gathered so far, and what decides how the
// next one is taken.
class Collection {
 public:
  Collection(const job::Keyfile* keyfile, std::string_view folderHint, bool refusedAsWarnings)
      : keyfile_(keyfile), folderHint_(folderHint), refusedAsWarnings_(refusedAsWarnings) {}

  // One argument: a file named as it is, or a pattern and every file it
  // matches.
  void AddArgument(const std::string& arg) {
    if (!fileglob::IsGlobPattern(arg)) {
      Add(arg, true);
      return;
    }
    auto expanded = fileglob::ExpandWithWarnings(arg);
    if (!expanded) {
      // Not a valid pattern: whatever has that very name is that file;
      // where nothing has, this argument alone fails.
      auto opened = job::Named::Open(arg);
      if (opened || (opened.error().errnum != ENOENT && opened.error().errnum != ENOTDIR)) {
        AddOpened(arg, true, std::move(opened));
      } else {
        Refuse(Wrap(fmt::format("invalid pattern {}", Quote(arg)), expanded.error()).message);
      }
      return;
    }
    for (const std::string& file : expanded->Files) Add(file, false);
    result_.Warnings.insert(result_.Warnings.end(), expanded->Warnings.begin(), expanded->Warnings.end());
  }

  Inputs Take() { return std::move(result_); }

 private:
  void Refuse(std::string message) {
    if (refusedAsWarnings_) result_.Warnings.push_back(std::move(message));
    else result_.Refused.push_back(Refusal{result_.Files.size(), std::move(message)});
  }

  void Add(const std::string& file, bool named) { AddOpened(file, named, job::Named::Open(file)); }

  // `file` as it was looked up (opened once, here or by the caller).
  void AddOpened(const std::string& file, bool named, Result<job::Named> opened) {
    const Name shown(file);
    const bool regular = opened && S_ISREG(opened->status()->st_mode);
    if (named && !regular) {
      Refuse(Unusable(shown, opened, folderHint_));
      return;
    }
    if (opened && keyfile_ != nullptr && keyfile_->Is(*opened->status())) {
      if (named) Refuse(job::KeyfileSkipped(shown));
      else result_.Warnings.push_back(job::KeyfileSkipped(shown));
      return;
    }
    auto abs = path::Abs(file);
    std::string key = abs ? *abs : file;
    if (!seen_.insert(std::move(key)).second) return;
    // A match that changed since the pattern was expanded is left to its
    // run, which tells what became of it.
    job::Named entry = opened ? std::move(*opened) : job::Named(file);
    if (entry.HoldsDescriptor()) {  // only what is held spends the budget
      if (budget_ == 0) entry.Release();
      else --budget_;
    }
    result_.Sizes.push_back(regular ? static_cast<uint64_t>(entry.status()->st_size) : 0);
    result_.Files.push_back(std::move(entry));
  }

  const job::Keyfile* keyfile_;
  std::string_view folderHint_;
  bool refusedAsWarnings_;
  Inputs result_;
  // Lexical absolute forms of the files already listed: a.txt and ./a.txt are
  // one file; links are not resolved.
  std::set<std::string, std::less<>> seen_;
  size_t budget_ = DescriptorBudget();
};

// collectFiles, leaving out the keyfile when one is given, and refusing the
// named arguments that cannot be used: as Refused entries, or, where
// `refusedAsWarnings`, as warnings in their place. Each file is opened here,
// once; the run that works on it reads that descriptor.
Result<Inputs> Collect(const Args& args, const job::Keyfile* keyfile, std::string_view folderHint,
                       bool refusedAsWarnings) {
  Collection collection(keyfile, folderHint, refusedAsWarnings);
  for (const std::string& arg : args) collection.AddArgument(arg);
  return collection.Take();
}

}  // namespace

Result<fileglob::ExpandResult> collectFiles(const Args& args) {
  VTN_ASSIGN_OR_RETURN(Inputs in, Collect(args, nullptr, {}, /*refusedAsWarnings=*/true));
  fileglob::ExpandResult result;
  for (const job::Named& file : in.Files) result.Files.push_back(file.path());
  result.Warnings = std::move(in.Warnings);
  return result;
}

Result<Inputs> CollectInputs(const Args& args, const job::Keyfile& keyfile, std::string_view folderHint) {
  return Collect(args, &keyfile, folderHint, /*refusedAsWarnings=*/false);
}

job::Named OneFile(const std::string& file) {
  auto opened = job::Named::Open(file);
  if (!opened && opened.error().errnum == ELOOP) Fatal(fmt::format("{}: symbolic link (resolve it first)", Name(file)));
  if (!opened) Fatal(fmt::format("Failed to access file: {}", opened.error().message));
  if (!S_ISREG(opened->status()->st_mode)) Fatal(fmt::format("{}: not a regular file", Name(file)));
  return std::move(*opened);
}

std::vector<fileglob::PathPattern> PatternsOf(std::string_view flag, const std::vector<std::string>& texts) {
  std::vector<fileglob::PathPattern> patterns;
  for (const std::string& text : texts) {
    auto pattern = fileglob::PathPattern::Parse(text);
    if (!pattern) Fatal(fmt::format("invalid {} pattern {}: {}", flag, Quote(text), pattern.error().message));
    patterns.push_back(std::move(*pattern));
  }
  return patterns;
}

}  // namespace vaulton::cli
