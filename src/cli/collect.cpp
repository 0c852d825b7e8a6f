/*
 * Takes the arguments in order, checking literal paths with lstat and handing patterns to the glob
 * expander. Both routes share one `seen` set, so a repeated file keeps its first place and
 * spelling.
 */
#include "cli/collect.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/path.hpp"

namespace vaulton::cli {

Result<fileglob::ExpandResult> collectFiles(const Args& args) {
  fileglob::ExpandResult result;
  // Lexical absolute forms of the files already listed: a.txt and ./a.txt are
  // one file; links are not resolved.
  std::set<std::string, std::less<>> seen;
  auto add = [&](const std::string& file) {
    auto abs = path::Abs(file);
    // Without an absolute form the spelling itself is the key, so only exact repeats are dropped.
    std::string key = abs ? *abs : file;
    if (seen.insert(std::move(key)).second) result.Files.push_back(file);
  };

  for (const std::string& arg : args) {
    if (!fileglob::IsGlobPattern(arg)) {
      struct stat st;
      // Unlike stat, lstat does not follow a link, which the symbolic link branch below depends
      // on.
      if (::lstat(arg.c_str(), &st) != 0) {
        result.Warnings.push_back(fmt::format("{}: {}", ShowName(arg), SysError("lstat", arg, errno).message));
      } else if (S_ISLNK(st.st_mode)) {
        result.Warnings.push_back(fmt::format("{}: skipped (symbolic link)", ShowName(arg)));
      } else if (S_ISREG(st.st_mode)) {
        add(arg);
      } else {
        result.Warnings.push_back(fmt::format("{}: skipped (not a regular file)", ShowName(arg)));
      }
      continue;
    }
    auto expanded = fileglob::ExpandWithWarnings(arg);
    if (!expanded) {
      // One failed pattern discards the files and warnings gathered so far, while an unusable
      // literal path only adds a warning.
      return Fail(Wrap(fmt::format("invalid pattern {}", Quote(arg)), expanded.error()));
    }
    for (const std::string& file : expanded->Files) add(file);
    result.Warnings.insert(result.Warnings.end(), expanded->Warnings.begin(), expanded->Warnings.end());
  }
  return result;
}

}  // namespace vaulton::cli
