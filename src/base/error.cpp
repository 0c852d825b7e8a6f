/*
 * Builds message text from errno values and from strings that may hold arbitrary bytes. Quote and
 * ShowName both step through their input with Utf8SeqLen, one sequence at a time, and the SysError
 * that takes a path sends it through ShowName.
 */
#include "base/error.hpp"

#include <cctype>
#include <cstring>

namespace vaulton {

std::string ErrnoText(int errnum) {
  std::string s = std::strerror(errnum);
  // The cast matters because tolower is undefined for negative values other than EOF.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  return Error{fmt::format("{} {}: {}", op, ShowName(path), ErrnoText(errnum)), Code::kSystem, errnum};
}

Error SysError(std::string_view op, int errnum) {
  return Error{fmt::format("{}: {}", op, ErrnoText(errnum)), Code::kSystem, errnum};
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8SeqLen(std::string_view s, size_t i, char32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  char32_t v;
  if (c < 0x80) { *cp = c; return 1; }
  if ((c & 0xE0) == 0xC0) { n = 2; v = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; v = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; v = c & 0x07; }
  else return 0;
  // A sequence cut off by the end of the string is invalid; checking here keeps the loop below
  // within bounds.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, values above U+10FFFF and surrogates: C0 AF decodes to 0x2F, which is
  // below 0x80 and so needs no second byte.
  if ((n == 2 && v < 0x80) || (n == 3 && v < 0x800) || (n == 4 && v < 0x10000) || v > 0x10FFFF ||
      (v >= 0xD800 && v <= 0xDFFF))
    return 0;
  *cp = v;
  return n;
}

bool IsPrintable(char32_t cp) {
  // Good enough for quoting: controls and the few format characters are escaped.
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || cp == 0xFEFF || (cp >= 0x2028 && cp <= 0x2029) || (cp >= 0x200B && cp <= 0x200F))
    return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = Utf8SeqLen(s, i, &cp);
    if (n == 0) {
      // Consumes one byte only, so decoding resumes at the next: C3 28 gives \xc3 and then a plain
      // parenthesis.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintable(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    i += n;
  }
  out += "\"";
  return out;
}

std::string ShowName(std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const size_t n = Utf8SeqLen(name, i, &cp);
    // The first hit quotes the whole name. This test is narrower than IsPrintable: U+200B alone
    // does not cause quoting.
    if (n == 0 || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return Quote(name);
    i += n;
  }
  return std::string(name);
}

}  // namespace vaulton
