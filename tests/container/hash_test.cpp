/*
 * Checks file, descriptor and in-memory hashing, along with the incremental BLAKE3 hasher, against
 * fixed digests, command-line tools, libgcrypt called directly, and each other. Inputs are written
 * into a temporary folder owned by the fixture, hashed by name, and the resulting lower-case hex
 * text or error message is compared. One input longer than several reads is shared by the tests
 * that care about streaming. The rest pins the order and wording of failures and the list of
 * algorithm names. Tests that depend on installed tools or on dropping privileges skip themselves
 * when the machine offers neither.
 */
#include <fcntl.h>
#include <gcrypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/gcrypt_init.hpp"
#include "container/blake3.hpp"
#include "container/container.hpp"
#include "support/fs.hpp"

namespace vaulton::container {
namespace {

using testing::RunUnprivileged;
using testing::TempDir;
using testing::WriteFile;

// The repeating 0..250 byte pattern of the published BLAKE3 test vectors.
std::string Pattern251(size_t n) {
  // 251 is prime and so shares no factor with the 64-byte blocks or 1024-byte chunks of BLAKE3.
  // Neighbouring blocks therefore differ, and mixing them up changes the digest.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Two digits per byte with a leading zero, so 0x0a becomes "0a" and the text can be compared
// directly with what HashFile returns.
std::string Hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// A view and not a copy: the string must outlive the span.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Longer than three 32 KiB reads, not a multiple of any block size.
constexpr size_t kLongInput = 100003;

std::string LongInput() {
  std::string s(kLongInput, '\0');
  // i * 7 alone repeats every 256 bytes, which would make all 32 KiB reads alike and hide a
  // swapped or repeated one. The term i / 253 breaks that: byte 0 is 0, while byte 32768 is 129.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7 + i / 253) & 0xff);
  return s;
}

// GoogleTest builds a new fixture object for each test, so each has its own folder and file names
// cannot clash between tests.
class HashTest : public ::testing::Test {
 protected:
  // Returns the full path. Several tests reuse a name within a loop and rely on the new content
  // replacing the old.
  std::string File(const std::string& name, const std::string& content) {
    std::string p = dir_ / name;
    WriteFile(p, content);
    return p;
  }
  TempDir dir_;
};

// Published known answers for the empty input and "abc".
TEST_F(HashTest, KnownAnswers) {
  // SHA-512/224 and SHA-512/256 start from initial values of their own, so their digests are not
  // shortened sha512 ones and need separate answers.
  struct Case {
    std::string name, input, digest;
  } cases[] = {
      {"md4", "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"md4", "abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha512-224", "", "6ed0dd02806fa89e25de060c19d3ac86cabb87d6a0ddd05c333b84f4"},
      {"sha512-224", "abc", "4634270f707b6a54daae7530460842e20e37ed265ceee9a43e8924aa"},
      {"sha512-256", "", "c672b8d1ef56ed28ab87c3622c5114069bdd3ad7b8f9737498d0c01ecef0967a"},
      {"sha512-256", "abc", "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
      {"sha3-224", "", "6b4e03423667dbb73b6e15454f0eb1abd4597f9a1b078e3f5b5a6bc7"},
      {"sha3-256", "", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {"sha3-256", "abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {"sha3-384", "",
       "0c63a75b845e4f7d01107d852e4c2485c51a50aaaa94fc61995e71bbee983a2ac3713831264adb47fb6bd1e058d5f004"},
      {"sha3-512", "",
       "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
       "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
      {"blake2s256", "", "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"},
      {"blake2s256", "abc", "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
      {"ripemd160", "", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
      {"ripemd160", "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
      {"tiger", "", "3293ac630c13f0245f92bbb1766e16167a4e58492dde73f3"},
      {"tiger", "abc", "2aab1484e8c158f2bfb8c5ff41b57a525129131c957b5f93"},
      {"tiger2", "", "4441be75f6018773c206c22745374b924aa8313fef919f41"},
      {"blake3", "", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"blake3", "abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
  };
  for (const auto& c : cases) {
    auto got = HashFile(File("in", c.input), c.name);
    // Stops the test on an error, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.digest) << c.name << "(\"" << c.input << "\")";
  }
}

// Other implementations on this machine: coreutils and b3sum, on the empty
// input, a short one and one spanning several reads.
TEST_F(HashTest, AgreesWithIndependentTools) {
  // b2sum counts its -l option in bits and defaults to 512, so only the shorter BLAKE2b variants
  // need an argument.
  struct Tool {
    std::string name, program, args;
  } tools[] = {
      {"md5", "/usr/bin/md5sum", ""},         {"sha1", "/usr/bin/sha1sum", ""},
      {"sha224", "/usr/bin/sha224sum", ""},   {"sha256", "/usr/bin/sha256sum", ""},
      {"sha384", "/usr/bin/sha384sum", ""},   {"sha512", "/usr/bin/sha512sum", ""},
      {"blake2b256", "/usr/bin/b2sum", "-l 256"}, {"blake2b384", "/usr/bin/b2sum", "-l 384"},
      {"blake2b512", "/usr/bin/b2sum", ""},   {"blake3", "/usr/bin/b3sum", ""},
  };
  const std::string inputs[] = {"", "The quick brown fox jumps over the lazy dog", LongInput()};
  int checked = 0;
  for (const auto& t : tools) {
    // A tool that is not installed is passed over, not counted as a failure.
    if (::access(t.program.c_str(), X_OK) != 0) continue;
    for (size_t i = 0; i < std::size(inputs); ++i) {
      std::string p = File("in" + std::to_string(i), inputs[i]);
      // The input arrives by redirection, so the tool sees no file name and the digest comes first
      // on its output line.
      std::string cmd = t.program + " " + t.args + " < " + p;
      FILE* f = ::popen(cmd.c_str(), "r");
      ASSERT_NE(f, nullptr);
      // Room for the longest line: 128 hex digits for a 512-bit digest plus the short "-" name
      // that follows.
      char buf[256] = {};
      ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr) << cmd;
      ::pclose(f);
      std::string want(buf);
      // Keeps only the digest, which ends at the first blank or line end.
      want = want.substr(0, want.find_first_of(" \n"));
      auto got = HashFile(p, t.name);
      ASSERT_TRUE(got) << t.name << ": " << got.error().message;
      EXPECT_EQ(*got, want) << t.name << " on input " << i;
      ++checked;
    }
  }
  // Without this, a machine with none of the tools would report a pass although nothing was
  // compared.
  if (checked == 0) GTEST_SKIP() << "no reference tools installed";
}

// Streaming a file in 32 KiB reads must give what hashing it in one piece
// gives. The reference here is libgcrypt itself, so this checks the
// registry's wiring and the streaming, not the algorithms.
TEST_F(HashTest, StreamingEqualsOneShot) {
  // The test calls libgcrypt directly below, before HashFile has run, so it cannot rely on
  // HashFile to have initialised the library.
  ASSERT_TRUE(gcrypt::EnsureInitialized());
  // Pairs each registry name with the libgcrypt algorithm it must select. "blake3" is not in the
  // table; its reference is the Hasher class used further down.
  struct Wiring {
    std::string name;
    int algo;
  } wiring[] = {
      {"md4", GCRY_MD_MD4},           {"md5", GCRY_MD_MD5},
      {"sha1", GCRY_MD_SHA1},         {"sha224", GCRY_MD_SHA224},
      {"sha256", GCRY_MD_SHA256},     {"sha384", GCRY_MD_SHA384},
      {"sha512", GCRY_MD_SHA512},     {"sha512-224", GCRY_MD_SHA512_224},
      {"sha512-256", GCRY_MD_SHA512_256}, {"sha3-224", GCRY_MD_SHA3_224},
      {"sha3-256", GCRY_MD_SHA3_256}, {"sha3-384", GCRY_MD_SHA3_384},
      {"sha3-512", GCRY_MD_SHA3_512}, {"blake2s256", GCRY_MD_BLAKE2S_256},
      {"blake2b256", GCRY_MD_BLAKE2B_256}, {"blake2b384", GCRY_MD_BLAKE2B_384},
      {"blake2b512", GCRY_MD_BLAKE2B_512}, {"ripemd160", GCRY_MD_RMD160},
      {"tiger", GCRY_MD_TIGER1},      {"tiger2", GCRY_MD_TIGER2},
  };
  const std::string data = LongInput();
  const std::string p = File("long", data);
  for (const auto& w : wiring) {
    // gcry_md_hash_buffer is not told the size of the output buffer, so it must be sized for the
    // algorithm first, for example 20 bytes for SHA-1.
    std::vector<uint8_t> digest(gcry_md_get_algo_dlen(w.algo));
    gcry_md_hash_buffer(w.algo, digest.data(), data.data(), data.size());
    auto got = HashFile(p, w.name);
    ASSERT_TRUE(got) << w.name << ": " << got.error().message;
    EXPECT_EQ(*got, Hex(digest)) << w.name;
  }
}

// A descriptor read to its end, and bytes in memory, give what the file
// gives, for every listed name; a read failure names what was read.
TEST_F(HashTest, DescriptorsAndBytesAgreeWithFiles) {
  const std::string data = LongInput();
  const std::string p = File("long", data);
  // Walks the registry's own list, so a newly registered algorithm is covered without a change
  // here.
  for (const std::string& name : GetAvailableHashes()) {
    SCOPED_TRACE(name);
    auto want = HashFile(p, name);
    ASSERT_TRUE(want) << want.error().message;
    // Opened anew for each name, so each run starts at offset 0 wherever the previous one stopped
    // reading.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The descriptor remains the caller's to close. That is done before the assertions, which may
    // leave the test early.
    auto fromFd = HashDescriptor(fd, name, "long");
    ::close(fd);
    ASSERT_TRUE(fromFd) << fromFd.error().message;
    EXPECT_EQ(*fromFd, *want);
    auto fromBytes = HashBytes(Bytes(data), name);
    ASSERT_TRUE(fromBytes) << fromBytes.error().message;
    EXPECT_EQ(*fromBytes, *want);
  }
  // An empty span is valid input and gives the digest of the empty message, and names in capitals
  // work here as well.
  EXPECT_EQ(*HashBytes({}, "SHA256"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The hyphenated spelling is not an alias, although the SHA-3 names do contain a hyphen.
  EXPECT_EQ(HashBytes({}, "sha-256").error().message, "unsupported hash algorithm: sha-256");

  // A directory can be opened for reading, but read() on it fails with EISDIR, which gives a
  // dependable read error.
  const int dir = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  auto failed = HashDescriptor(dir, "sha256", "the list");
  ::close(dir);
  ASSERT_FALSE(failed);
  // The third argument, "the list", is what the message names, since a descriptor has no path to
  // report.
  EXPECT_EQ(failed.error().message, "failed to read file: read the list: is a directory");
}

// Most lengths lie on or one byte beside a multiple of the 1024-byte chunk, where the hasher has
// to close one chunk and begin the next. The digest must depend on the bytes alone, not on how
// they are divided among Update calls.
TEST(Blake3Test, PublishedVectorsInAnySplit) {
  // The published BLAKE3 test vectors (hash mode, 32-byte output).
  struct Vector {
    size_t len;
    std::string hash;
  } vectors[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
      {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
      {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
      {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
      {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
      {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
      {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
      {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
      {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205"},
      {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f"},
      {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"},
      {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
      {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
      {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
      {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
      {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
      {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
  };
  // Splits that end pieces inside blocks, on block and chunk edges, and past them.
  const size_t splits[] = {1, 63, 64, 65, 1000, 1024, 4096, 1u << 20};
  for (const auto& v : vectors) {
    const std::string input = Pattern251(v.len);
    for (size_t split : splits) {
      // Single-byte pieces are left to inputs up to 8193 bytes; the longest one would take 102400
      // calls.
      if (split == 1 && v.len > 9000) continue;
      blake3::Hasher h;
      // For length 0 the loop does not run, so Finalize without any Update has to give the digest
      // of the empty input.
      for (size_t pos = 0; pos < input.size(); pos += split) {
        // The last piece is cut to what is left: 1025 bytes in pieces of 1000 are fed as 1000 and
        // then 25.
        h.Update(Bytes(input).subspan(pos, std::min(split, input.size() - pos)));
      }
      EXPECT_EQ(Hex(h.Finalize()), v.hash) << "length " << v.len << ", pieces of " << split;
    }
  }
}

TEST_F(HashTest, Blake3ThroughFiles) {
  // With 32 KiB reads, 1025 and 31744 bytes fit into one, while 102400 = 3 * 32768 + 4096 needs a
  // fourth.
  for (size_t len : {1025, 31744, 102400}) {
    blake3::Hasher h;
    const std::string input = Pattern251(len);
    h.Update(Bytes(input));
    auto got = HashFile(File("b3", input), "blake3");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, Hex(h.Finalize())) << len;
  }
}

TEST_F(HashTest, NamesAreMatchedWithoutRegardToCase) {
  std::string p = File("x", "abc");
  // The two fallbacks differ on purpose: if both calls failed, "upper" would not equal "lower" and
  // the check would still fail.
  EXPECT_EQ(HashFile(p, "SHA3-256").value_or("upper"), HashFile(p, "sha3-256").value_or("lower"));
  EXPECT_EQ(HashFile(p, "Tiger2").value_or("upper"), HashFile(p, "tiger2").value_or("lower"));
  auto t1 = HashFile(p, "tiger");
  auto t2 = HashFile(p, "tiger2");
  ASSERT_TRUE(t1 && t2);
  // Both variants give 24 bytes, 48 digits, so length cannot reveal a mix-up and the digests
  // themselves must differ.
  EXPECT_EQ(t1->size(), 48u);
  EXPECT_EQ(t2->size(), 48u);
  EXPECT_NE(*t1, *t2);
}

TEST_F(HashTest, FailuresInOrder) {
  std::string file = File("file.txt", "data");
  std::string link = dir_ / "link";
  // The link leads to a regular, readable file, so a refusal can only be due to the link itself.
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  std::string fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string missing = dir_ / "missing";

  // Unknown names are quoted in lower case however they were written. Two cases combine a bad path
  // with the bad name "nope", and the path's error must win.
  struct Case {
    std::string path, algo, message;
  } cases[] = {
      {file, "SHA-256", "unsupported hash algorithm: sha-256"},
      {file, "Whirlpool", "unsupported hash algorithm: whirlpool"},
      // The path is examined before the name is looked up.
      {missing, "nope", "failed to access file: lstat " + missing + ": no such file or directory"},
      {link, "nope", "refusing to hash symbolic link: " + link + " (resolve it first)"},
      {dir_.path(), "sha256", "refusing to hash non-regular file: " + dir_.path()},
      // Opening a pipe must not wait for a writer.
      {fifo, "sha256", "refusing to hash non-regular file: " + fifo},
  };
  for (const auto& c : cases) {
    auto got = HashFile(c.path, c.algo);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST_F(HashTest, UnreadableFile) {
  std::string p = File("secret.txt", "data");
  // Mode 0600 leaves the file to its owner, and the child runs as another user.
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  auto out = RunUnprivileged([&] {
    auto got = HashFile(p, "sha256");
    // Either outcome is returned as text, so if the file were readable after all, the failed
    // comparison would show its digest.
    return got ? *got : got.error().message;
  });
  if (!out) GTEST_SKIP() << "cannot drop privileges";
  // The refusal must come from open, not from lstat, so the folder itself has to be accessible to
  // the child.
  EXPECT_EQ(*out, "failed to open file: open " + p + ": permission denied");
}

TEST(HashRegistryTest, ListsUsableNamesSortedAndMarksWeakOnes) {
  // Byte order, in which "-" comes before the digits: "sha3-512" precedes "sha384", and "sha512"
  // precedes its longer forms. The comparison is exact, so adding or removing an algorithm means
  // changing this list.
  const std::vector<std::string> want = {
      "blake2b256", "blake2b384", "blake2b512", "blake2s256", "blake3",     "md4",        "md5",
      "ripemd160",  "sha1",       "sha224",     "sha256",     "sha3-224",   "sha3-256",   "sha3-384",
      "sha3-512",   "sha384",     "sha512",     "sha512-224", "sha512-256", "tiger",      "tiger2"};
  EXPECT_EQ(GetAvailableHashes(), want);
  // Exactly these three count as weak. The older ripemd160 and tiger are expected to stay
  // unmarked.
  for (const auto& name : want) EXPECT_EQ(IsWeakHash(name), name == "md4" || name == "md5" || name == "sha1") << name;
  EXPECT_TRUE(IsWeakHash("MD5"));
}

}  // namespace
}  // namespace vaulton::container
