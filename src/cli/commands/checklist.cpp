#include "cli/commands/checklist.hpp"

#include <optional>
#include <utility>

namespace vaulton::cli {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

bool HexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The checkers take a field as a C string: it ends at the first NUL byte.
std::string UpToNul(std::string_view s) { return std::string(s.substr(0, s.find('\0'))); }

// The escaped form back to the name: "\\", "\n" and "\r" are the only
// escapes; anything else after a backslash, a backslash at the end or a NUL
// byte makes the line misformatted.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\0') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

bool IsHexDigest(const std::string& d, size_t hexLength) {
  if (d.size() != hexLength) return false;
  for (char c : d) {
    if (!HexDigit(c)) return false;
  }
  return true;
}

// The name field [from, to) of `s`: unescaped where the line says so, else
// up to a NUL byte.
std::optional<std::string> TakeName(const std::string& s, size_t from, size_t to, bool escaped) {
  std::string_view field(s.data() + from, to - from);
  if (!escaped) return std::optional<std::string>(UpToNul(field));
  return Unescape(field);
}

}  // namespace

ChecklistReader::ChecklistReader(std::string label, size_t hexLength)
    : label_(std::move(label)), hexLength_(hexLength) {}

ChecklistReader::Line ChecklistReader::Read(std::string_view raw, bool listIsStandardInput) {
  Line line;
  if (raw.empty() || raw.front() == '#') return line;
  size_t len = raw.size();
  if (raw[len - 1] == '\n') --len;
  if (len > 0 && raw[len - 1] == '\r') --len;
  if (len == 0) return line;

  // The text with a NUL after it, so that looking one byte past a field is
  // always defined, as it is for the checkers' C strings.
  std::string s(raw.substr(0, len));
  s.push_back('\0');
  line.kind = Kind::kMisformatted;

  size_t i = 0;
  while (Blank(s[i])) ++i;
  const bool escaped = s[i] == '\\';
  if (escaped) ++i;

  const bool tagged = s.compare(i, label_.size(), label_) == 0;
  const bool formed = tagged ? ReadTagged(s, len, i, escaped, line) : ReadPlain(s, len, i, escaped, line);
  if (!formed || (listIsStandardInput && line.name == "-")) return line;
  line.kind = Kind::kEntry;
  return line;
}

bool ChecklistReader::ReadTagged(const std::string& s, size_t len, size_t i, bool escaped, Line& line) const {
  // LABEL, an optional blank, "(" name ")", blanks, "=", blanks, digest.
  // The name ends at the last ")" of the line.
  i += label_.size();
  if (s[i] == ' ') ++i;
  if (s[i] != '(') return false;
  ++i;
  if (i >= len) return false;
  size_t close = len - 1;
  while (close > i && s[close] != ')') --close;
  if (s[close] != ')') return false;
  std::optional<std::string> name = TakeName(s, i, close, escaped);
  if (!name) return false;
  size_t k = close + 1;
  while (Blank(s[k])) ++k;
  if (s[k] != '=') return false;
  ++k;
  while (Blank(s[k])) ++k;
  line.digest = UpToNul(std::string_view(s).substr(k, len - k));
  if (!IsHexDigest(line.digest, hexLength_)) return false;
  line.name = std::move(*name);
  return true;
}

bool ChecklistReader::ReadPlain(const std::string& s, size_t len, size_t i, bool escaped, Line& line) {
  // The digest, one blank, then a mode mark (" " or "*") unless the list
  // uses the form without one, then the name: every byte to the line's
  // end counts, blanks included.
  if (len - i < hexLength_ + 2 + (s[i] == '\\' ? 1 : 0)) return false;
  const size_t digestAt = i;
  i += hexLength_;
  if (!Blank(s[i])) return false;
  line.digest = UpToNul(std::string_view(s).substr(digestAt, hexLength_));
  if (!IsHexDigest(line.digest, hexLength_)) return false;
  ++i;
  if (len - i == 1 || (s[i] != ' ' && s[i] != '*')) {
    if (plain_ == Plain::kModeMark) return false;
    plain_ = Plain::kOneSeparator;
  } else if (plain_ != Plain::kOneSeparator) {
    plain_ = Plain::kModeMark;
    ++i;
  }
  std::optional<std::string> name = TakeName(s, i, len, escaped);
  if (!name) return false;
  line.name = std::move(*name);
  return true;
}

}  // namespace vaulton::cli
