// The glob matcher: the pattern is split into path elements; an element
// without wildcards is taken as it is, an element with wildcards is matched
// with fnmatch(3) against the names in each candidate folder, and "**" as a
// whole element stands for any number of folder levels, none included.
//
// "*" and "?" match a leading dot like any other character, so "*" also
// matches hidden files: a pattern means what it says, element by element.
#include "fileglob/fileglob.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <locale.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/name.hpp"
#include "base/path.hpp"

namespace vaulton::fileglob {
namespace {

constexpr std::string_view kBadPattern = "syntax error in pattern";

bool hasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// fnmatch(3) quietly reads an unclosed "[" as a literal; here it is a malformed
// pattern, as is a trailing lone backslash. A set never spans a separator.
Status checkSyntax(std::string_view p) {
  const size_t n = p.size();
  for (size_t i = 0; i < n;) {
    if (p[i] == '\\') {
      if (i + 1 >= n) return Errorf("{}", kBadPattern);
      i += 2;
      continue;
    }
    if (p[i] != '[') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    if (j < n && (p[j] == '!' || p[j] == '^')) ++j;
    if (j < n && p[j] == ']') ++j;  // a leading "]" is a member of the set
    bool closed = false;
    while (j < n && !closed) {
      char c = p[j];
      if (c == '/') break;
      if (c == '\\') {
        if (j + 1 >= n) return Errorf("{}", kBadPattern);
        j += 2;
        continue;
      }
      if (c == '[' && j + 1 < n && (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '=')) {
        // "[:alpha:]", "[.x.]", "[=a=]" inside a set.
        char kind = p[j + 1];
        size_t end = p.find(std::string{kind, ']'}, j + 2);
        if (end != std::string_view::npos && p.substr(j, end - j).find('/') == std::string_view::npos) {
          j = end + 2;
          continue;
        }
      }
      if (c == ']') closed = true;
      ++j;
    }
    if (!closed) return Errorf("{}", kBadPattern);
    i = j;
  }
  return Ok();
}

std::string joinElement(const std::string& prefix, std::string_view name) {
  std::string out;
  out.reserve(prefix.size() + 1 + name.size());
  out.append(prefix);
  if (!prefix.empty() && prefix.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

struct Entry {
  std::string name;
  bool is_dir;  // a real folder, not a link to one
};

// The names in a folder ("" is the working folder), sorted; an unreadable
// folder has none.
std::vector<std::string> listNames(const std::string& dir) {
  auto d = fs::Dir::OpenGiven(dir.empty() ? "." : dir);
  if (!d) return {};
  auto names = d->Names(/*sorted=*/true);
  if (!names) return {};
  return std::move(*names);
}

// The entries of a folder as listNames has them, each examined in the
// folder as it was opened. The folder is closed again on return.
std::vector<Entry> listDir(const std::string& dir) {
  std::vector<Entry> out;
  auto d = fs::Dir::OpenGiven(dir.empty() ? "." : dir);
  if (!d) return out;
  auto names = d->Names(/*sorted=*/true);
  if (!names) return out;
  for (std::string& name : *names) {
    auto st = fs::StatAt(d->fd(), name, name);
    const bool is_dir = st && S_ISDIR(st->st_mode);
    out.push_back({std::move(name), is_dir});
  }
  return out;
}

// Everything below `dir`, depth first; only folders unless `all`. Links to
// folders are not entered, so a link cycle cannot make the walk endless.
void addDescendants(const std::string& dir, bool all, std::vector<std::string>* out) {
  for (const Entry& e : listDir(dir)) {
    std::string p = joinElement(dir, e.name);
    if (e.is_dir) {
      out->push_back(p);
      addDescendants(p, all, out);
    } else if (all) {
      out->push_back(p);
    }
  }
}

bool isDirectory(const std::string& p) {
  auto st = fs::Stat(p.empty() ? "." : p);
  return st && S_ISDIR(st->st_mode);
}

// fnmatch(3) reads "?" and "[...]" as one byte in the C locale; in a UTF-8
// locale they take one character, as a pattern means. The locale is switched
// for the calling thread only and restored on every way out.
class Utf8Matching {
 public:
  Utf8Matching() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (utf8_ != static_cast<locale_t>(0)) previous_ = ::uselocale(utf8_);
  }
  ~Utf8Matching() {
    if (utf8_ == static_cast<locale_t>(0)) return;
    ::uselocale(previous_);
    ::freelocale(utf8_);
  }
  Utf8Matching(const Utf8Matching&) = delete;
  Utf8Matching& operator=(const Utf8Matching&) = delete;

 private:
  locale_t utf8_;
  locale_t previous_ = static_cast<locale_t>(0);
};

void sortUnique(std::vector<std::string>* v) {
  std::sort(v->begin(), v->end());
  v->erase(std::unique(v->begin(), v->end()), v->end());
}

}  // namespace

bool IsGlobPattern(std::string_view arg) { return arg.find_first_of("*?[") != std::string_view::npos; }

namespace {

std::vector<std::string_view> Elements(std::string_view clean) {
  std::vector<std::string_view> elements;
  for (size_t i = 0; i < clean.size();) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    if (j > i) elements.push_back(clean.substr(i, j - i));
    i = j + 1;
  }
  return elements;
}

// The paths one element further on from each of `current`.
std::vector<std::string> Step(const std::vector<std::string>& current, std::string_view el, bool last) {
  std::vector<std::string> next;
  if (el == "**") {
    for (const std::string& prefix : current) {
      if (!isDirectory(prefix)) continue;
      if (!prefix.empty()) next.push_back(prefix);
      addDescendants(prefix, last, &next);
    }
    // Zero levels for the working folder itself.
    if (!last && std::find(current.begin(), current.end(), "") != current.end()) next.push_back("");
    sortUnique(&next);
  } else if (!hasMeta(el)) {
    for (const std::string& prefix : current) next.push_back(joinElement(prefix, el));
  } else {
    const std::string pat(el);
    for (const std::string& prefix : current) {
      for (const std::string& name : listNames(prefix)) {
        if (::fnmatch(pat.c_str(), name.c_str(), 0) == 0) next.push_back(joinElement(prefix, name));
      }
    }
  }
  return next;
}

}  // namespace

Result<std::vector<std::string>> Glob(std::string_view pattern) {
  VTN_TRY(checkSyntax(pattern));
  if (pattern.empty()) return std::vector<std::string>{};
  const std::string clean = path::Clean(pattern);
  // Cleaning drops a trailing separator (or "/."), which asks for folders
  // only, as it does to the shell.
  const bool folders_only = pattern.ends_with('/') || pattern.ends_with("/.");
  const std::vector<std::string_view> elements = Elements(clean);

  Utf8Matching utf8;
  // Candidate prefixes, each an existing path up to the current element.
  std::vector<std::string> current = {path::IsAbs(clean) ? "/" : ""};
  for (size_t k = 0; k < elements.size() && !current.empty(); ++k) {
    current = Step(current, elements[k], k + 1 == elements.size());
  }
  // A literal last element was only joined on, never looked for.
  const bool last_literal = !elements.empty() && elements.back() != "**" && !hasMeta(elements.back());

  std::vector<std::string> out;
  for (std::string& p : current) {
    if (p.empty()) continue;
    if (folders_only && !isDirectory(p)) continue;
    if (last_literal && !fs::ExistsAt(AT_FDCWD, p)) continue;
    out.push_back(std::move(p));
  }
  sortUnique(&out);
  return out;
}

Status validatePattern(std::string_view pattern) {
  const std::string clean = path::Clean(pattern);
  if (clean.starts_with("..") || clean.find("/..") != std::string::npos) {
    return Errorf("path traversal not allowed in pattern: {}", Name(pattern));
  }
  return Ok();
}

Result<ExpandResult> ExpandWithWarnings(std::string_view pattern) {
  VTN_TRY(validatePattern(pattern));
  VTN_ASSIGN_OR_RETURN(std::vector<std::string> matches, Glob(pattern));
  ExpandResult result;
  for (const std::string& m : matches) {
    auto st = fs::Lstat(m);
    if (!st) {
      const int err = st.error().errnum;
      if (err == EACCES || err == EPERM) {
        result.Warnings.push_back(fmt::format("{}: permission denied", Name(m)));
      } else {
        result.Warnings.push_back(fmt::format("{}: {}", Name(m), st.error().message));
      }
      continue;
    }
    if (S_ISDIR(st->st_mode)) continue;
    if (S_ISLNK(st->st_mode)) {
      result.Warnings.push_back(fmt::format("{}: skipped (symbolic link)", Name(m)));
    } else if (S_ISREG(st->st_mode)) {
      result.Files.push_back(m);
    } else {
      result.Warnings.push_back(fmt::format("{}: skipped (not a regular file)", Name(m)));
    }
  }
  std::sort(result.Files.begin(), result.Files.end());
  return result;
}

Result<PathPattern> PathPattern::Parse(std::string_view text) {
  VTN_TRY(checkSyntax(text));
  PathPattern out;
  out.text_ = std::string(text);
  std::string_view body = text;
  while (!body.empty() && body.back() == '/') {
    out.folders_only_ = true;
    body.remove_suffix(1);
  }
  const bool anchored = body.find('/') != std::string_view::npos;
  for (std::string_view el : Elements(body)) {
    if (el == ".") continue;
    out.elements_.emplace_back(el);
  }
  if (out.elements_.empty()) return Errorf("empty pattern");
  if (!anchored) out.elements_.insert(out.elements_.begin(), "**");
  return out;
}

bool PathPattern::Matches(std::string_view path, bool folder) const {
  if (folders_only_ && !folder) return false;
  const std::vector<std::string_view> names = Elements(path);
  // One C.UTF-8 locale per thread, made once: matching runs once per entry.
  thread_local const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  locale_t previous = static_cast<locale_t>(0);
  if (utf8 != static_cast<locale_t>(0)) previous = ::uselocale(utf8);
  const bool matched = matchFrom(names, 0, 0);
  if (utf8 != static_cast<locale_t>(0)) ::uselocale(previous);
  return matched;
}

// Pattern elements from `p` against names from `n`; "**" tries every split.
bool PathPattern::matchFrom(const std::vector<std::string_view>& names, size_t p, size_t n) const {
  while (p < elements_.size()) {
    const std::string& el = elements_[p];
    if (el == "**") {
      while (p + 1 < elements_.size() && elements_[p + 1] == "**") ++p;
      if (p + 1 == elements_.size()) return true;
      for (size_t k = n; k < names.size(); ++k) {
        if (matchFrom(names, p + 1, k)) return true;
      }
      return false;
    }
    if (n == names.size()) return false;
    const std::string name(names[n]);
    if (::fnmatch(el.c_str(), name.c_str(), 0) != 0) return false;
    ++p;
    ++n;
  }
  return n == names.size();
}

bool MatchesAny(const std::vector<PathPattern>& patterns, std::string_view path, bool folder) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const PathPattern& p) { return p.Matches(path, folder); });
}

bool MatchesWithin(const std::vector<PathPattern>& patterns, std::string_view path, bool folder) {
  if (MatchesAny(patterns, path, folder)) return true;
  for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
    if (MatchesAny(patterns, path.substr(0, slash), true)) return true;
  }
  return false;
}

}  // namespace vaulton::fileglob
