// Rules for the file names stored in container headers. A stored name
// becomes an output path next to the container, so it must name one entry
// of that folder and nothing else.
#include <algorithm>
#include <array>

#include "container/container.hpp"

namespace vaulton::container {
namespace {

// The code point of the valid UTF-8 sequence of exactly `n` bytes at the
// start of `s`, or -1 when those bytes are not one.
long DecodeExact(std::string_view s, size_t n) {
  if (s.size() < n || n == 0 || n > 4) return -1;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  long cp;
  if (n == 1) return b(0) < 0x80 ? b(0) : -1;
  if (n == 2 && (b(0) & 0xE0) == 0xC0) cp = b(0) & 0x1F;
  else if (n == 3 && (b(0) & 0xF0) == 0xE0) cp = b(0) & 0x0F;
  else if (n == 4 && (b(0) & 0xF8) == 0xF0) cp = b(0) & 0x07;
  else return -1;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  static constexpr long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  return cp;
}

// White space in the Unicode sense (the White_Space property).
bool IsSpace(long cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Whether the first or the last character of `s` is white space. Bytes that
// are not valid UTF-8 are no white space, so trimming stops at them.
bool HasSurroundingSpace(std::string_view s) {
  if (s.empty()) return false;
  for (size_t n = 1; n <= 4; ++n) {
    long cp = DecodeExact(s, n);
    if (cp >= 0) {
      if (IsSpace(cp)) return true;
      break;
    }
  }
  for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    long cp = DecodeExact(s.substr(s.size() - n), n);
    if (cp >= 0) return IsSpace(cp);
  }
  return false;
}

}  // namespace

Status validateFilename(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return Errorf("invalid filename: contains null byte");
  if (name.find('/') != std::string_view::npos) return Errorf("invalid filename: contains path separator '/'");
  if (name.find('\\') != std::string_view::npos) return Errorf("invalid filename: contains path separator '\\'");
  if (name.find("..") != std::string_view::npos) {
    return Errorf("invalid filename: contains path traversal sequence '..'");
  }
  if (HasSurroundingSpace(name)) return Errorf("invalid filename: contains leading or trailing whitespace");
  if (name.empty()) return Errorf("invalid filename: empty or whitespace only");
  if (isWindowsReservedFilename(name)) return Errorf("invalid filename: Windows reserved name");
  return Ok();
}

bool isWindowsReservedFilename(std::string_view name) {
  static constexpr std::array<std::string_view, 22> kReserved = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  std::string_view stem = name.substr(0, name.find('.'));
  if (stem.size() < 3 || stem.size() > 4) return false;
  // Unicode upper-casing maps only two non-ASCII letters to ASCII (dotless
  // i to I, long s to S), and neither letter occurs in a reserved name; so
  // upper-casing the ASCII letters decides exactly the same, and bytes that
  // are not valid UTF-8 simply never match.
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return std::find(kReserved.begin(), kReserved.end(), upper) != kReserved.end();
}

}  // namespace vaulton::container
