// Glob expansion with warnings for what is skipped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vaulton::fileglob {

struct ExpandResult {
  std::vector<std::string> Files;
  std::vector<std::string> Warnings;
};

// True if the argument contains "*", "?" or "[".
bool IsGlobPattern(std::string_view arg);

// The regular files a pattern matches, sorted, with a warning per skipped match.
[[nodiscard]] Result<ExpandResult> ExpandWithWarnings(std::string_view pattern);

// Refuses patterns that climb out through "..".
[[nodiscard]] Status validatePattern(std::string_view pattern);

// The matcher itself: files and folders alike, in the pattern's form, sorted.
[[nodiscard]] Result<std::vector<std::string>> Glob(std::string_view pattern);

// A pattern over the paths inside one folder or archive ("docs/a.txt"), as
// --exclude and --include take it. "*", "?" and "[...]" match within one
// name (a leading dot too) and "**" as a whole element any number of
// folders, none included; a pattern without "/" matches a name at any
// depth; a trailing "/" matches folders only. Unlike a shell glob, it looks
// nothing up: it only answers whether a given path matches.
class PathPattern {
 public:
  // "syntax error in pattern" for an unclosed set or a lone trailing
  // backslash, "empty pattern" for one without a name.
  [[nodiscard]] static Result<PathPattern> Parse(std::string_view text);

  // `path` is relative, elements separated by "/" (a trailing "/" is
  // ignored); `folder` says whether it names a folder.
  bool Matches(std::string_view path, bool folder) const;
  const std::string& Text() const { return text_; }

 private:
  bool matchFrom(const std::vector<std::string_view>& names, size_t p, size_t n) const;

  std::string text_;
  std::vector<std::string> elements_;
  bool folders_only_ = false;
};

// True when any of `patterns` matches.
bool MatchesAny(const std::vector<PathPattern>& patterns, std::string_view path, bool folder);

// True when any of `patterns` matches `path` or a folder above it: a
// folder chosen brings everything in it.
bool MatchesWithin(const std::vector<PathPattern>& patterns, std::string_view path, bool folder);

}  // namespace vaulton::fileglob
