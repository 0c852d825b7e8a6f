/*
 * Converts bytes to base64 or hex text and back. The encoders return plain strings, while the
 * decoders fill a SecretBytes or return an error that gives a byte offset or the odd length. Both
 * base64 directions work on a 24-bit group held in the low bits of a uint32_t. HexValue settles
 * what a hex digit is for both DecodeHex and LooksLikeHex.
 */
#include "cli/app/codec.hpp"

#include <array>

namespace vaulton::cli {
namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kHexDigits = "0123456789abcdef";

constexpr std::array<int8_t, 256> MakeBase64Table() {
  std::array<int8_t, 256> t{};
  // Zero is the value of 'A', so bytes outside the alphabet need -1 to be told apart from it.
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kBase64Alphabet.size(); ++i) t[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kBase64Table = MakeBase64Table();

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::unexpected<Error> IllegalBase64(size_t offset) {
  return Errorf("illegal base64 data at input byte {}", offset);
}

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::string EncodeBase64(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // The missing low bytes count as zero bits: "Ma" (4d 61) gives v = 0x4d6100 and so "TWE=".
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string EncodeHex(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  }
  return out;
}

Result<memzero::SecretBytes> DecodeBase64(std::string_view text) {
  memzero::SecretBytes out;
  // Covers the largest possible output, so push_back never has to move the decoded bytes to a new
  // buffer.
  out.reserve(text.size() / 4 * 3 + 3);
  size_t i = 0;
  auto skipLineEnds = [&] {
    while (i < text.size() && IsLineEnd(text[i])) ++i;
  };
  while (true) {
    skipLineEnds();
    if (i == text.size()) return out;
    // One quantum: four symbols, the last one or two of which may be padding.
    size_t quantumStart = i;
    uint32_t v = 0;
    int symbols = 0;
    while (symbols < 4) {
      skipLineEnds();
      // Reports where the incomplete group began, not the end of the text: "TWFuTQ" fails at byte
      // 4.
      if (i == text.size()) return IllegalBase64(quantumStart);  // truncated quantum
      char c = text[i];
      if (c == '=') break;
      int8_t d = kBase64Table[static_cast<uint8_t>(c)];
      if (d < 0) return IllegalBase64(i);
      v = (v << 6) | static_cast<uint32_t>(d);
      ++symbols;
      ++i;
    }
    if (symbols == 4) {
      out.push_back(static_cast<uint8_t>(v >> 16));
      out.push_back(static_cast<uint8_t>(v >> 8));
      out.push_back(static_cast<uint8_t>(v));
      continue;
    }
    // Padding: two symbols need "==", three need "=".
    if (symbols < 2) return IllegalBase64(i);
    size_t pads = 4 - static_cast<size_t>(symbols);
    for (size_t p = 0; p < pads; ++p) {
      skipLineEnds();
      if (i == text.size() || text[i] != '=') return IllegalBase64(i);
      ++i;
    }
    skipLineEnds();
    if (i != text.size()) return IllegalBase64(i);  // nothing may follow the padding
    // Moves the bits up to where a full group has them: three symbols hold 18 bits and shift by 6,
    // two hold 12 and shift by 12.
    v <<= 6 * pads;
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (symbols == 3) out.push_back(static_cast<uint8_t>(v >> 8));
    return out;
  }
}

Result<memzero::SecretBytes> DecodeHex(std::string_view text) {
  // Checking every character first means "abz" is reported for its 'z', not its odd length, and
  // HexValue cannot return -1 in the decoding loop below.
  for (size_t i = 0; i < text.size(); ++i) {
    if (HexValue(text[i]) >= 0) continue;
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) return Errorf("invalid hex character '{}' at input byte {}", text[i], i);
    return Errorf("invalid hex byte 0x{:02x} at input byte {}", c, i);
  }
  if (text.size() % 2 != 0) return Errorf("invalid hex data: odd length {}", text.size());
  memzero::SecretBytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
  }
  return out;
}

// Text accepted here also passes DecodeHex's checks; empty text is turned down, though DecodeHex
// gives zero bytes for it.
bool LooksLikeHex(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return false;
  for (char c : text) {
    if (HexValue(c) < 0) return false;
  }
  return true;
}

}  // namespace vaulton::cli
