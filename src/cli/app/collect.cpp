#include "cli/app/collect.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/name.hpp"
#include "base/path.hpp"

namespace vaulton::cli {

namespace {

// collectFiles, leaving out the keyfile when one is given, and counting the
// named arguments that cannot be used.
Result<Inputs> Collect(const Args& args, const job::Keyfile* keyfile) {
  Inputs result;
  // Lexical absolute forms of the files already listed: a.txt and ./a.txt are
  // one file; links are not resolved.
  std::set<std::string, std::less<>> seen;
  // `known`: the file's status when the caller has just taken it.
  auto add = [&](const std::string& file, bool named, const struct stat* known) {
    struct stat st {};
    const bool examined = known != nullptr ? (st = *known, true) : ::lstat(file.c_str(), &st) == 0;
    if (keyfile != nullptr && examined && keyfile->Is(st)) {
      result.Warnings.push_back(job::KeyfileSkipped(Name(file)));
      if (named) ++result.Refused;
      return;
    }
    auto abs = path::Abs(file);
    std::string key = abs ? *abs : file;
    if (seen.insert(std::move(key)).second) {
      result.Files.push_back(file);
      result.Sizes.push_back(examined && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0);
    }
  };

  for (const std::string& arg : args) {
    if (!fileglob::IsGlobPattern(arg)) {
      struct stat st;
      const Name name(arg);
      if (::lstat(arg.c_str(), &st) != 0) {
        result.Warnings.push_back(fmt::format("{}: {}", name, SysError("lstat", arg, errno).message));
      } else if (S_ISLNK(st.st_mode)) {
        result.Warnings.push_back(fmt::format("{}: skipped (symbolic link)", name));
      } else if (S_ISREG(st.st_mode)) {
        add(arg, true, &st);
        continue;
      } else {
        result.Warnings.push_back(fmt::format("{}: skipped (not a regular file)", name));
      }
      ++result.Refused;
      continue;
    }
    auto expanded = fileglob::ExpandWithWarnings(arg);
    if (!expanded) {
      return Fail(Wrap(fmt::format("invalid pattern {}", Quote(arg)), expanded.error()));
    }
    for (const std::string& file : expanded->Files) add(file, false, nullptr);
    result.Warnings.insert(result.Warnings.end(), expanded->Warnings.begin(), expanded->Warnings.end());
  }
  return result;
}

}  // namespace

Result<fileglob::ExpandResult> collectFiles(const Args& args) {
  VTN_ASSIGN_OR_RETURN(Inputs in, Collect(args, nullptr));
  fileglob::ExpandResult result;
  result.Files = std::move(in.Files);
  result.Warnings = std::move(in.Warnings);
  return result;
}

Result<Inputs> CollectInputs(const Args& args, const job::Keyfile& keyfile) { return Collect(args, &keyfile); }

}  // namespace vaulton::cli
