/*
 * Pins down the base64 and hex codecs from both sides: known vectors go through encoder and
 * decoder, then tables of accepted variants and of refused inputs go through the decoders alone. A
 * flag in each row of those tables picks the decoder. Refusals are compared by their whole
 * message, so the wording and the byte offset are both fixed here.
 */
#include "cli/app/codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vaulton::cli {
namespace {

// Built from iterators, so zero bytes survive the copy.
std::string Str(const memzero::SecretBytes& b) { return std::string(b.begin(), b.end()); }
// The span owns nothing: the string must outlive it.
std::span<const uint8_t> Bytes(const std::string& s) { return memzero::AsBytes(s); }

TEST(Codec, EncodesAndDecodesKnownVectors) {
  const struct {
    // Strings with a length, not C strings: the last row starts with a zero byte, which would
    // otherwise end it at once.
    std::string raw, b64, hex;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "66"},
      {"fo", "Zm8=", "666f"},
      {"foo", "Zm9v", "666f6f"},
      {"foob", "Zm9vYg==", "666f6f62"},
      {"fooba", "Zm9vYmE=", "666f6f6261"},
      {"foobar", "Zm9vYmFy", "666f6f626172"},
      {std::string("\x00\xff\xfe\x80?>", 6), "AP/+gD8+", "00fffe803f3e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(Bytes(c.raw)), c.b64);
    EXPECT_EQ(EncodeHex(Bytes(c.raw)), c.hex);
    auto b = DecodeBase64(c.b64);
    ASSERT_TRUE(b.has_value()) << c.b64;
    EXPECT_EQ(Str(*b), c.raw);
    auto h = DecodeHex(c.hex);
    ASSERT_TRUE(h.has_value()) << c.hex;
    EXPECT_EQ(Str(*h), c.raw);
  }
}

// Line breaks are passed over in base64 only, even between two padding characters; the hex rows
// vary only the case of the digits.
TEST(Codec, DecodeAcceptsLineBreaksAndUpperCaseHex) {
  const struct {
    std::string in, out;
    bool hex;
  } cases[] = {
      {"Zm9v\r\nYmFy\n", "foobar", false},
      {"\nZm\n9v\r\n", "foo", false},
      {"Zg\n=\r\n=", "f", false},
      {"\r\n\n", "", false},
      {"666F6F", "foo", true},
      {"666f6F", "foo", true},
  };
  for (const auto& c : cases) {
    auto r = c.hex ? DecodeHex(c.in) : DecodeBase64(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message;
    EXPECT_EQ(Str(*r), c.out);
  }
}

// Offsets count from zero in the input as given: in "Zm\n9v\nYm Fy" the two line breaks are at 2
// and 5, which puts the space at 8. Hex messages quote a printable character and give any other
// byte as two hex digits.
TEST(Codec, DecodeFailuresNameTheOffendingByte) {
  const struct {
    std::string in;
    bool hex;
    std::string err;
  } cases[] = {
      {"Zm9v YmFy", false, "illegal base64 data at input byte 4"},
      {"Zm9v!", false, "illegal base64 data at input byte 4"},
      {"Zm9vYm-y", false, "illegal base64 data at input byte 6"},
      {"Zm9", false, "illegal base64 data at input byte 0"},       // padding missing
      {"Zm9vZg=", false, "illegal base64 data at input byte 7"},    // second "=" missing
      {"Zg==Zg==", false, "illegal base64 data at input byte 4"},   // data after the padding
      {"Z===", false, "illegal base64 data at input byte 1"},
      {"=Zg=", false, "illegal base64 data at input byte 0"},
      {"Zm\n9v\nYm Fy", false, "illegal base64 data at input byte 8"},  // offsets count the line breaks
      {"abc", true, "invalid hex data: odd length 3"},
      {"zz", true, "invalid hex character 'z' at input byte 0"},
      {"0g", true, "invalid hex character 'g' at input byte 1"},
      {"abg", true, "invalid hex character 'g' at input byte 2"},  // a bad character before an odd length
      {"ab cd", true, "invalid hex character ' ' at input byte 2"},
      {"ab\n", true, "invalid hex byte 0x0a at input byte 2"},
      {"a\xc3\xa9", true, "invalid hex byte 0xc3 at input byte 1"},
  };
  for (const auto& c : cases) {
    auto r = c.hex ? DecodeHex(c.in) : DecodeBase64(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message, c.err) << c.in;
  }
}

// Stricter than decoding in one point: the empty string decodes as hex, yet does not look like it.
TEST(Codec, LooksLikeHex) {
  EXPECT_FALSE(LooksLikeHex(""));
  EXPECT_FALSE(LooksLikeHex("abc"));
  EXPECT_FALSE(LooksLikeHex("zz"));
  EXPECT_FALSE(LooksLikeHex("ab\n"));
  EXPECT_TRUE(LooksLikeHex("ab"));
  EXPECT_TRUE(LooksLikeHex("AB09fe"));
}

}  // namespace
}  // namespace vaulton::cli
