/*
 * Works on path text, one slash-separated element at a time. Join, Dir and Abs pass what they
 * build through Clean, and Rel cleans both its inputs first, so its comparison can count on single
 * separators and no inner "." elements. Base trims for itself and leaves the other elements alone.
 */
#include "base/path.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vaulton::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view el = p.substr(i, j - i);
    i = j;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." cancels the name before it, so "a/../b" gives "b"; with nothing to cancel it is
      // kept in a relative path ("../../a" stays whole) and dropped at the root, where "/../a"
      // gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s += '/';
  s += b;
  return Clean(s);
}

std::string Dir(std::string_view p) {
  size_t pos = p.rfind('/');
  // The slash stays in, so that Dir("/a") cleans "/" and not an empty string, which would give
  // ".".
  std::string_view dir = pos == std::string_view::npos ? std::string_view() : p.substr(0, pos + 1);
  return Clean(dir);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t pos = p.rfind('/');
  if (pos != std::string_view::npos) p = p.substr(pos + 1);
  return std::string(p);
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  std::string buf(4096, '\0');
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Fail(SysError("getwd", errno));
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return Join(buf, p);
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  if (IsAbs(base) != IsAbs(targ)) {
    return Errorf("Rel: can't make {} relative to {}", targpath, basepath);
  }
  // Position past any leading "/" so both are compared element by element.
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  // Climbing back out of a ".." needs a folder name that the text does not give.
  if (std::string_view(base).substr(b0, bi - b0) == "..") {
    return Errorf("Rel: can't make {} relative to {}", targpath, basepath);
  }
  // One ".." for each base element left: from "a/b/c" to "a/d" the scan stops at b0 = 2, the rest
  // "b/c" holds one slash, and the result is "../../d".
  if (b0 != bl) {
    size_t seps = 0;
    for (size_t k = b0; k < bl; ++k)
      if (base[k] == '/') ++seps;
    std::string out = "..";
    for (size_t k = 0; k < seps; ++k) out += "/..";
    if (t0 != tl) {
      out += '/';
      out += targ.substr(t0);
    }
    return out;
  }
  return targ.substr(t0);
}

}  // namespace vaulton::path
