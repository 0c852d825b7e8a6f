// The building blocks of the container: header size, header and length
// block codecs, and the file-name rules. None of these derive keys.
#include <gtest/gtest.h>

#include <map>

#include "container/container.hpp"
#include "container/v6.hpp"
#include "support/random_stream.hpp"
#include "support/vectors.hpp"

namespace vaulton::container {
namespace {

using memzero::SecretBytes;
using testing::ScopedRandom;

// A source that hands out the given bytes, then fails.
testpoint::RandomSource Bytes(std::vector<uint8_t> bytes) {
  // The position sits behind a shared pointer, so copies of the returned callable carry on one
  // stream instead of each starting over.
  auto state = std::make_shared<std::pair<std::vector<uint8_t>, size_t>>(std::move(bytes), 0);
  return [state](std::span<uint8_t> out) -> Status {
    for (auto& b : out) {
      // Checked before each byte: a request for more than is left fills the part it can and then
      // fails, while a request for zero bytes succeeds even on an empty source.
      if (state->second == state->first.size()) return Errorf("source exhausted");
      b = state->first[state->second++];
    }
    return Ok();
  };
}

TEST(RandomUniform, RejectionSampling) {
  {
    ScopedRandom none(Bytes({}));
    EXPECT_EQ(randomUniform(1).value(), 0);  // reads nothing
    EXPECT_EQ(randomUniform(0).error().message, "randomUniform: n must be positive");
    EXPECT_EQ(randomUniform(-3).error().message, "randomUniform: n must be positive");
    // The errors for 0, -3 and 257 appear although the source is empty, so the argument has to be
    // checked before a byte is drawn.
    EXPECT_EQ(randomUniform(257).error().message, "randomUniform: n must be <= 256 for single-byte sampling");
    EXPECT_EQ(randomUniform(25).error().message, "source exhausted");  // passed on unchanged
  }
  {
    // 250..255 lie above the last whole multiple of 25 and are drawn again.
    ScopedRandom src(Bytes({250, 255, 249, 7}));
    // The first call skips 250 and 255 and takes 249, giving 24. The second call yielding 7 shows
    // that the first consumed exactly three bytes.
    EXPECT_EQ(randomUniform(25).value(), 249 % 25);
    EXPECT_EQ(randomUniform(25).value(), 7);
  }
  {
    // With n = 25 every 255 is rejected. The expected error is the iteration limit and not "source
    // exhausted", so the loop must give up after at most 100 draws.
    ScopedRandom src(Bytes(std::vector<uint8_t>(100, 0xFF)));
    EXPECT_EQ(randomUniform(25).error().message,
              "randomUniform: exceeded maximum iterations (possible RNG failure)");
  }
  {
    // 256 divides the whole byte range evenly, so no value is rejected and even 255 comes back as
    // it is.
    ScopedRandom src(Bytes({255}));
    EXPECT_EQ(randomUniform(256).value(), 255);
  }
}

TEST(HeaderSize, BoundsAndDistribution) {
  ScopedRandom seeded(std::string("header sizes"));
  std::map<int, int> short_name, long_name;
  const int draws = 5000;
  for (int i = 0; i < draws; ++i) {
    short_name[calculateV6HeaderSize(0).value()]++;
    long_name[calculateV6HeaderSize(255).value()]++;
  }
  // A short name: the 25 sizes 64, 80, …, 448, about equally often.
  ASSERT_EQ(short_name.size(), 25u);
  // 25 steps of 16 starting at 64 end at 64 + 24 * 16 = 448.
  EXPECT_EQ(short_name.begin()->first, 64);
  EXPECT_EQ(short_name.rbegin()->first, 448);
  for (auto [size, n] : short_name) {
    EXPECT_EQ(size % 16, 0);
    // 5000 draws over 25 sizes give 200 expected hits each, and a deviation of 100 is tolerated.
    EXPECT_NEAR(n, draws / 25, draws / 25 / 2) << size;
  }
  // A 255-byte name: 304 … 496, and 512 in about 12 of 25 cases.
  EXPECT_EQ(long_name.begin()->first, 304);
  // A 255-byte name needs at least 299 bytes, rounded up to 304. Adding 0 to 24 steps of 16 would
  // reach 688, so step 13 (304 + 208 = 512) and the eleven after it all end at the cap. That
  // leaves 13 sizes below 512, and 14 in all.
  EXPECT_EQ(long_name.rbegin()->first, 512);
  EXPECT_EQ(long_name.size(), 14u);
  EXPECT_NEAR(long_name[512], draws * 12 / 25, draws / 20);

  // The size always leaves 16 random bytes after the name.
  for (size_t len : {size_t{20}, size_t{21}, size_t{100}, size_t{255}}) {
    for (int i = 0; i < 50; ++i) {
      auto hs = calculateV6HeaderSize(len).value();
      // 44 is the 28 bytes of fixed fields in front of the name plus the 16 random bytes behind
      // it.
      EXPECT_GE(hs, len + 44);
      EXPECT_LE(hs, 512);
    }
  }
  // 21 + 44 = 65 no longer fits 64, so the next multiple of 16 is the minimum. A name of 20 bytes
  // still fits 64 exactly.
  EXPECT_GE(calculateV6HeaderSize(21).value(), 80);

  // The size itself only refuses what no header could hold; names of 256 to
  // 468 bytes are refused when the header is built.
  EXPECT_EQ(calculateV6HeaderSize(468).value(), 512);
  // 468 + 44 is exactly 512, whereas 469 would need 513.
  EXPECT_EQ(calculateV6HeaderSize(469).error().message, "filename too long: 469 bytes (maximum: 255)");
  ScopedRandom broken(Bytes({}));
  EXPECT_EQ(calculateV6HeaderSize(3).error().message, "failed to generate random padding size: source exhausted");
}

// Fills in the settings of both algorithms whichever one is asked for, so the tests can see that a
// header stores only those of its own algorithm. The salt runs from A0 to AF and the time has four
// different bytes, which makes a shifted field or a wrong byte order visible.
kdf::Params ParamsFor(kdf::Algorithm a) {
  kdf::Params p;
  p.Algorithm = a;
  for (uint8_t i = 0; i < 16; ++i) p.Salt.push_back(0xA0 + i);
  p.Argon2Time = 0x01020304;
  p.Argon2Memory = 0x00010000;
  p.Argon2Threads = 4;
  p.PBKDF2Iterations = 0x1'0009'27C0;  // only the low 32 bits are stored
  return p;
}

TEST(Header, LayoutAndRoundTrip) {
  // A constant filler makes the padding recognisable. The three successful builds below need 43,
  // 36 and 229 bytes of it, 308 together, so 512 are enough.
  ScopedRandom src(Bytes(std::vector<uint8_t>(512, 0xEE)));
  auto argon = buildV6Header(ParamsFor(kdf::Algorithm::kArgon2id), "notes.txt", 80).value();
  ASSERT_EQ(argon.size(), 80u);
  EXPECT_EQ(argon[0], 1);
  EXPECT_EQ(argon[1], 0xA0);
  EXPECT_EQ(argon[16], 0xAF);
  // From offset 17, all big-endian: four bytes of time, four of memory (0x00010000), one of
  // threads and two of name length (9).
  const uint8_t argon_fields[] = {0x01, 0x02, 0x03, 0x04, 0x00, 0x01, 0x00, 0x00, 4, 0, 9};
  EXPECT_TRUE(std::equal(std::begin(argon_fields), std::end(argon_fields), argon.begin() + 17));
  EXPECT_EQ(std::string(argon.begin() + 28, argon.begin() + 37), "notes.txt");
  EXPECT_TRUE(std::all_of(argon.begin() + 37, argon.end(), [](uint8_t b) { return b == 0xEE; }));

  auto info = parseV6Header(argon).value();
  // None of the header bytes spells out a version, as byte 0 is the algorithm code (1 here), so
  // the parser supplies the 6 itself.
  EXPECT_EQ(info.Version, 6);
  EXPECT_EQ(info.HeaderSize, 80);
  EXPECT_EQ(info.InnerKDFType, kdf::Algorithm::kArgon2id);
  EXPECT_EQ(info.InnerSalt, ParamsFor(kdf::Algorithm::kArgon2id).Salt);
  EXPECT_EQ(info.Argon2Time, 0x01020304u);
  EXPECT_EQ(info.Argon2Memory, 65536u);
  EXPECT_EQ(info.Argon2Threads, 4);
  EXPECT_EQ(info.Filename, "notes.txt");

  auto pbkdf2 = buildV6Header(ParamsFor(kdf::Algorithm::kPBKDF2), "", 64).value();
  // The iteration count takes the place of the Argon2 time. The five bytes of memory and threads
  // must be zero even though ParamsFor sets them, and the last two are the length of the empty
  // name.
  const uint8_t pbkdf2_fields[] = {0x00, 0x09, 0x27, 0xC0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(std::begin(pbkdf2_fields), std::end(pbkdf2_fields), pbkdf2.begin() + 17));
  info = parseV6Header(pbkdf2).value();
  // 0x000927C0 is 600000; the bit above the low 32 is gone after the round trip.
  EXPECT_EQ(info.PBKDF2Iter, 600000u);
  EXPECT_EQ(info.Filename, "");

  EXPECT_EQ(buildV6Header(ParamsFor(kdf::Algorithm::kPBKDF2), std::string(256, 'a'), 512).error().message,
            "filename too long: 256 bytes (maximum: 255)");
  EXPECT_TRUE(buildV6Header(ParamsFor(kdf::Algorithm::kPBKDF2), std::string(255, 'a'), 512));
}

// The size is passed in, so the padding is what needs random bytes here. The source's own message
// has to survive behind the prefix.
TEST(Header, RandomFailure) {
  ScopedRandom broken(Bytes({}));
  EXPECT_EQ(buildV6Header(ParamsFor(kdf::Algorithm::kPBKDF2), "a", 64).error().message,
            "failed to generate random padding: source exhausted");
}

// A valid 64-byte PBKDF2 header with no name, to be altered by each case.
SecretBytes BaseHeader() {
  // The filler 0x33 stays in the salt, the padding and the Argon2 fields at 21 to 25, which the
  // parser must ignore for PBKDF2. Bytes 26 and 27 have to be cleared, or they would be read as a
  // name length of 0x3333, that is 13107.
  SecretBytes h(64, 0x33);
  h[0] = 2;
  h[17] = 0x00; h[18] = 0x09; h[19] = 0x27; h[20] = 0xC0;  // 600000
  h[26] = 0; h[27] = 0;
  return h;
}

// Writes big-endian: 100000 is 0x000186A0 and becomes 00 01 86 A0. The header must reach at least
// to at + 4.
void PutU32(SecretBytes& h, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) h[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Works on its own copy and does not grow it, so the header must already hold 28 + name.size()
// bytes. The name is not checked, which lets the table plant forbidden ones.
SecretBytes WithName(SecretBytes h, std::string_view name) {
  h[26] = static_cast<uint8_t>(name.size() >> 8);
  h[27] = static_cast<uint8_t>(name.size());
  std::copy(name.begin(), name.end(), h.begin() + 28);
  return h;
}

// Each refusal must carry the same message and code, so a caller cannot tell from the error which
// check failed.
TEST(Header, ParserTable) {
  struct Case {
    std::string what;
    std::function<void(SecretBytes&)> change;
    bool ok;
  };
  // Captures by value because the returned change runs long after this call has ended. The name
  // length stays zero from BaseHeader.
  auto argon = [](uint32_t t, uint32_t m, uint8_t p) {
    return [=](SecretBytes& h) {
      h[0] = 1;
      PutU32(h, 17, t);
      PutU32(h, 21, m);
      h[25] = p;
    };
  };
  auto name = [](std::string n) { return [n](SecretBytes& h) { h = WithName(h, n); }; };
  // Most numeric cases sit right at a limit. The fixed part is 28 bytes, so "abc" needs 31 and
  // fails with 30. For name length 256 the header is first enlarged to 512 bytes; 28 + 256 = 284
  // would fit, so the refusal comes from the 255 limit and not from a lack of room.
  std::vector<Case> cases = {
      {"pbkdf2 600000", [](SecretBytes&) {}, true},
      {"pbkdf2 100000", [](SecretBytes& h) { PutU32(h, 17, 100000); }, true},
      {"pbkdf2 2147483647", [](SecretBytes& h) { PutU32(h, 17, 2147483647); }, true},
      {"pbkdf2 99999", [](SecretBytes& h) { PutU32(h, 17, 99999); }, false},
      {"pbkdf2 2147483648", [](SecretBytes& h) { PutU32(h, 17, 2147483648u); }, false},
      {"argon2id lowest", argon(1, 32768, 1), true},
      {"argon2id memory 32767", argon(1, 32767, 1), false},
      {"argon2id passes 0", argon(0, 65536, 4), false},
      {"argon2id lanes 0", argon(2, 65536, 0), false},
      {"argon2id 4 TiB", argon(1, 0xFFFFFFFF, 255), true},  // refused later, by the derivation
      {"code 0", [](SecretBytes& h) { h[0] = 0; }, false},
      {"code 3", [](SecretBytes& h) { h[0] = 3; }, false},
      {"too short", [](SecretBytes& h) { h.resize(27); }, false},
      {"28 bytes, no name", [](SecretBytes& h) { h.resize(28); }, true},
      {"name fits exactly", [](SecretBytes& h) { h = WithName(h, "abc"); h.resize(31); }, true},
      {"name beyond the end", [](SecretBytes& h) { h = WithName(h, "abc"); h.resize(30); }, false},
      {"name length 256", [](SecretBytes& h) { h.resize(512); h[26] = 1; h[27] = 0; }, false},
      {"name length 0 then anything", [](SecretBytes& h) { h[28] = '/'; h[29] = 0; }, true},
      {"name ../x", name("../x"), false},
      {"name a\\b", name("a\\b"), false},
      {"name leading blank", name(" x"), false},
      {"name trailing blank", name("x "), false},
      {"name aux.txt", name("aux.txt"), false},
      {"name with NUL", name(std::string("a\0b", 3)), false},
      {"name -rf (sealing refuses it, opening does not)", name("-rf"), true},
  };
  for (const auto& c : cases) {
    // A fresh header for each case keeps one alteration from leaking into the next.
    SecretBytes h = BaseHeader();
    c.change(h);
    auto info = parseV6Header(h);
    EXPECT_EQ(info.has_value(), c.ok) << c.what;
    if (!info) {
      EXPECT_EQ(info.error().message, kDecryptFailed) << c.what;
      EXPECT_EQ(info.error().code, Code::kDecryptFailed) << c.what;
    }
  }
}

TEST(LengthBlock, BuildAndParseTable) {
  auto block = buildV6LengthBlock(448);
  // 448 is 0x01C0, stored big-endian. The ten elements not listed are zero, so the builder must
  // write the flags and reserved bytes as zero.
  const uint8_t want[16] = {'V', 'T', 'N', 6, 0x01, 0xC0};
  EXPECT_TRUE(std::equal(block.begin(), block.end(), std::begin(want)));
  EXPECT_EQ(parseV6LengthBlock(block).value().HeaderSize, 448);

  struct Case {
    std::string what;
    std::function<void(SecretBytes&)> change;
    bool ok;
  };
  auto size = [](uint16_t hs) {
    return [hs](SecretBytes& b) {
      b[4] = static_cast<uint8_t>(hs >> 8);
      b[5] = static_cast<uint8_t>(hs);
    };
  };
  // Sizes must be multiples of 16 from 64 to 512: 72 breaks the step, 48 and 528 the range. Flags
  // and reserved bytes are accepted with any of these values although the builder writes zeros,
  // but the block must be exactly 16 bytes long.
  std::vector<Case> cases = {
      {"size 64", size(64), true},
      {"size 512", size(512), true},
      {"size 72", size(72), false},
      {"size 48", size(48), false},
      {"size 528", size(528), false},
      {"size 0", size(0), false},
      {"version 5", [](SecretBytes& b) { b[3] = 5; }, false},
      {"magic first byte", [](SecretBytes& b) { b[0] = 'v'; }, false},
      {"magic last byte", [](SecretBytes& b) { b[2] = 'M'; }, false},
      {"flags set", [](SecretBytes& b) { b[6] = 0x80; b[7] = 1; }, true},
      {"reserved bytes set", [](SecretBytes& b) { std::fill(b.begin() + 8, b.end(), 0xFF); }, true},
      {"15 bytes", [](SecretBytes& b) { b.pop_back(); }, false},
      {"17 bytes", [](SecretBytes& b) { b.push_back(0); }, false},
  };
  for (const auto& c : cases) {
    SecretBytes b = buildV6LengthBlock(64);
    c.change(b);
    auto info = parseV6LengthBlock(b);
    EXPECT_EQ(info.has_value(), c.ok) << c.what;
    if (!info) {
      EXPECT_EQ(info.error().message, kDecryptFailed) << c.what;
    }
  }
  SecretBytes flagged = buildV6LengthBlock(64);
  // Flags are big-endian as well and are handed to the caller rather than refused.
  flagged[6] = 0x12;
  flagged[7] = 0x34;
  EXPECT_EQ(parseV6LengthBlock(flagged).value().Flags, 0x1234);
}

TEST(Filename, RulesInOrder) {
  struct Case { std::string name; std::string error; };
  // An empty error means the name is accepted. Names that break two rules pin the order: "a", NUL,
  // "/b" reports the null byte, not the separator, and three blanks report the surrounding white
  // space, not the empty name. Lone bytes such as A0 or 85 must pass, so white space has to be
  // recognised in decoded characters, not in single bytes.
  const std::vector<Case> cases = {
      {"notes.txt", ""},
      {"a-b", ""},
      {"données été.pdf", ""},
      {".bashrc", ""},
      {std::string("a\0/b", 4), "invalid filename: contains null byte"},
      {"x/y", "invalid filename: contains path separator '/'"},
      {"a\\b", "invalid filename: contains path separator '\\'"},
      {"..", "invalid filename: contains path traversal sequence '..'"},
      {"a..b", "invalid filename: contains path traversal sequence '..'"},
      {" x", "invalid filename: contains leading or trailing whitespace"},
      {"x\n", "invalid filename: contains leading or trailing whitespace"},
      {"\xC2\xA0x", "invalid filename: contains leading or trailing whitespace"},      // no-break space
      {"x\xE3\x80\x80", "invalid filename: contains leading or trailing whitespace"},  // ideographic space
      {"x\xE2\x80\x8A", "invalid filename: contains leading or trailing whitespace"},  // hair space
      {"x\xE2\x80\x8B", ""},  // zero-width space is no white space
      {"   ", "invalid filename: contains leading or trailing whitespace"},
      {"", "invalid filename: empty or whitespace only"},
      {"con", "invalid filename: Windows reserved name"},
      {"Nul.txt", "invalid filename: Windows reserved name"},
      // Bytes that are not UTF-8 are no white space and are handled safely.
      {"\xFF\xFE", ""},
      {"x\xA0", ""},
      {"\x85x", ""},
      {"\xE3\x80", ""},
  };
  for (const auto& c : cases) {
    auto st = validateFilename(c.name);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on an
      // accepted name. Hex keeps names with invalid UTF-8 readable.
      EXPECT_TRUE(st) << testing::Hex(memzero::AsBytes(c.name)) << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message, c.error) << c.name;
    }
  }
}

TEST(Filename, ReservedDeviceNames) {
  // Only the part before the first dot counts, without regard to case: "lpt3.tar.gz" is judged as
  // "lpt3".
  for (std::string_view n : {"con", "CON", "Nul.txt", "lpt3.tar.gz", "COM9", "prn", "aux.", "Lpt1.x.y"}) {
    EXPECT_TRUE(isWindowsReservedFilename(n)) << n;
  }
  // The device digits are 1 to 9, so COM0 and LPT10 are free. ".con" has nothing before its first
  // dot, and letters outside ASCII must not be folded onto ASCII ones.
  for (std::string_view n : {"COM0", "LPT10", "CONSOLE", "XCON", "con_1.txt", ".con", "", "coń", "ıon"}) {
    EXPECT_FALSE(isWindowsReservedFilename(n)) << n;
  }
}

// Both nonces come from the same salt, so the function called is all that can make them differ.
TEST(Nonces, LabelsSeparateTheTwoNonces) {
  SecretBytes salt(16, 0x42);
  auto length = deriveV6LengthNonce(salt);
  auto header = deriveV6HeaderNonce(salt);
  EXPECT_EQ(length.size(), 12u);
  EXPECT_EQ(header.size(), 12u);
  EXPECT_NE(length, header);
  // Flipping one bit in the last salt byte must change the nonce, which shows that the salt is
  // used to its end.
  salt[15] ^= 1;
  EXPECT_NE(deriveV6LengthNonce(salt), length);
}

}  // namespace
}  // namespace vaulton::container
