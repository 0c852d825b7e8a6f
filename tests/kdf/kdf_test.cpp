#include <gcrypt.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/gcrypt_init.hpp"
#include "kdf/kdf.hpp"
#include "kdf/primitives.hpp"
#include "support/cheap_kdf.hpp"
#include "support/fs.hpp"
#include "support/random_stream.hpp"
#include "support/vectors.hpp"

namespace vaulton::kdf {
namespace {

using memzero::AsBytes;
using testing::ReadVectorDir;
using testing::Vector;

TEST(ParseAlgorithm, ExactNamesOnly) {
  struct Case { std::string_view text; Algorithm want; };
  for (auto c : {Case{"", Algorithm::kArgon2id}, Case{"argon2", Algorithm::kArgon2id},
                 Case{"argon2id", Algorithm::kArgon2id}, Case{"pbkdf2", Algorithm::kPBKDF2}}) {
    auto a = ParseAlgorithm(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(*a, c.want) << c.text;
  }
  for (std::string_view bad : {"Argon2id", "PBKDF2", " argon2id", "argon2id ", "scrypt"}) {
    auto a = ParseAlgorithm(bad);
    ASSERT_FALSE(a) << bad;
    EXPECT_EQ(a.error().message, fmt::format("unknown KDF algorithm: {} (available: argon2id, pbkdf2)", bad));
  }
}

TEST(String, TextForms) {
  EXPECT_EQ(String(Algorithm::kArgon2id), "argon2id");
  EXPECT_EQ(String(Algorithm::kPBKDF2), "pbkdf2");
  EXPECT_EQ(String(Algorithm{0}), "unknown");
  EXPECT_EQ(String(Algorithm{3}), "unknown");
}

TEST(DefaultParams, FreshSaltAndDefaultCosts) {
  auto a = DefaultParams(Algorithm::kArgon2id);
  auto b = DefaultParams(Algorithm{7});  // not validated here
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Salt.size(), 16u);
  EXPECT_NE(a->Salt, b->Salt);
  EXPECT_EQ(b->Algorithm, Algorithm{7});
  EXPECT_EQ(a->Argon2Time, 2u);
  EXPECT_EQ(a->Argon2Memory, 65536u);
  EXPECT_EQ(a->Argon2Threads, 4);
  EXPECT_EQ(a->PBKDF2Iterations, 600000);

  testing::ScopedRandom broken([](std::span<uint8_t>) -> Status { return Errorf("entropy gone"); });
  auto c = DefaultParams(Algorithm::kPBKDF2);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "failed to generate salt: entropy gone");
}

Params Make(Algorithm a, size_t salt_len, uint32_t t, uint32_t m, uint8_t p, int64_t iterations) {
  Params params;
  params.Algorithm = a;
  params.Salt.assign(salt_len, 0x5a);
  params.Argon2Time = t;
  params.Argon2Memory = m;
  params.Argon2Threads = p;
  params.PBKDF2Iterations = iterations;
  return params;
}

TEST(DeriveKey, RefusesWeakOrUnknownParameters) {
  const auto key = AsBytes("secret");
  EXPECT_EQ(DeriveKey(key, nullptr).error().message, "params cannot be nil");
  struct Case { Params p; std::string want; };
  const std::string argon_low = "argon2id parameters below minimum security thresholds";
  Case cases[] = {
      {Make(Algorithm::kPBKDF2, 15, 0, 0, 0, 600000), "salt must be at least 16 bytes"},
      {Make(Algorithm::kArgon2id, 15, 2, 65536, 4, 0), "salt must be at least 16 bytes"},
      {Make(Algorithm::kArgon2id, 16, 1, 32767, 1, 0), argon_low},
      {Make(Algorithm::kArgon2id, 16, 0, 65536, 4, 0), argon_low},
      {Make(Algorithm::kArgon2id, 16, 2, 65536, 0, 0), argon_low},
      {Make(Algorithm::kPBKDF2, 16, 0, 0, 0, 99999), "pbkdf2 iterations below minimum security threshold"},
      {Make(Algorithm::kPBKDF2, 16, 0, 0, 0, -1), "pbkdf2 iterations below minimum security threshold"},
      {Make(Algorithm{0}, 16, 2, 65536, 4, 600000), "unsupported algorithm: 0"},
      {Make(Algorithm{3}, 16, 2, 65536, 4, 600000), "unsupported algorithm: 3"},
  };
  for (const auto& c : cases) {
    auto k = DeriveKey(key, &c.p);
    ASSERT_FALSE(k) << c.want;
    EXPECT_EQ(k.error().message, c.want);
  }
}

TEST(DeriveKey, LowestAcceptedParametersDeriveStableKeys) {
  const auto key = AsBytes("secret");
  // The thresholds themselves are accepted; only the chosen algorithm's
  // fields are looked at.
  Params argon = Make(Algorithm::kArgon2id, 16, 1, 32768, 1, 0);
  Params pbkdf2 = Make(Algorithm::kPBKDF2, 16, 0, 0, 0, 100000);
  auto a1 = DeriveKey(key, &argon);
  auto a2 = DeriveKey(key, &argon);
  auto p1 = DeriveKey(key, &pbkdf2);
  ASSERT_TRUE(a1 && a2 && p1);
  EXPECT_EQ(a1->size(), 32u);
  EXPECT_EQ(*a1, *a2);
  EXPECT_EQ(p1->size(), 32u);
  EXPECT_NE(*a1, *p1);

  // A longer salt is used whole.
  Params long_salt = pbkdf2;
  long_salt.Salt.resize(32, 0x77);
  auto p2 = DeriveKey(key, &long_salt);
  ASSERT_TRUE(p2);
  EXPECT_NE(*p1, *p2);
  auto direct = Pbkdf2Sha512(key, long_salt.Salt, 100000, 32);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*p2, *direct);
}

TEST(DeriveKey, MemoryThatCannotBeHadIsAnError) {
  // A header may ask for up to 4 TiB; libgcrypt cannot even size a buffer
  // of 4 GiB or more. Either must come back as an error, not a crash.
  for (uint32_t m : {uint32_t{0xFFFFFFFF}, uint32_t{4194368}, uint32_t{4194304}}) {
    Params p = Make(Algorithm::kArgon2id, 16, 1, m, 1, 0);
    auto k = DeriveKey(AsBytes("secret"), &p);
    ASSERT_FALSE(k) << m;
    EXPECT_TRUE(k.error().message.starts_with("argon2id memory too large: ")) << k.error().message;
  }
  EXPECT_LT(Argon2MemoryLimit(), uint64_t{1} << 32);
  EXPECT_EQ(Argon2MemoryBytes(65536, 4), uint64_t{65536} * 1024);
  EXPECT_EQ(Argon2MemoryBytes(10, 4), uint64_t{32} * 1024);  // at least 8 blocks per lane
  EXPECT_EQ(Argon2MemoryBytes(32770, 4), uint64_t{32768} * 1024);  // whole segments
}

// The guard takes the smallest bound the process really has, so a container
// asking for more than a memory-limited service allows fails with the
// message instead of the process being killed.
TEST(Argon2MemoryLimit, SmallestOfTheBounds) {
  constexpr uint64_t kGiB = uint64_t{1} << 30, kMiB = uint64_t{1} << 20;
  constexpr uint64_t kAddressable = (uint64_t{1} << 32) - 1024;
  struct Case {
    const char* what;
    MemoryFigures figures;
    uint64_t want;
  };
  const Case cases[] = {
      {"nothing known", {}, kAddressable},
      {"physical memory", {16 * kGiB, std::nullopt, std::nullopt}, kAddressable},
      {"small machine", {2 * kGiB, std::nullopt, std::nullopt}, 2 * kGiB},
      {"cgroup limit", {16 * kGiB, 48 * kMiB, std::nullopt}, 48 * kMiB},
      {"address-space limit", {16 * kGiB, 1 * kGiB, 40 * kMiB}, 40 * kMiB},
      {"address space used up", {16 * kGiB, std::nullopt, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Argon2MemoryLimit(c.figures), c.want);
  }
  // The default cost (64 MiB) needs more than a 48 MiB cgroup gives.
  EXPECT_GT(Argon2MemoryBytes(kArgon2Memory, 4), Argon2MemoryLimit({16 * kGiB, 48 * kMiB, std::nullopt}));
  EXPECT_LE(Argon2MemoryLimit(), Argon2MemoryLimit({ReadMemoryFigures().Physical, std::nullopt, std::nullopt}));
}

// A cgroup tree under a scratch folder, in place of /sys/fs/cgroup.
class FakeCgroups {
 public:
  void Put(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root_ / rel).parent_path());
    testing::WriteFile(root_ / rel, text);
  }
  const std::string& path() const { return root_.path(); }

 private:
  testing::TempDir root_;
};

// The room left counts, not the limit: a service already using most of its
// limit gets the clean error rather than being killed by the kernel. Page
// cache the kernel reclaims first is not counted as used.
TEST(Argon2MemoryLimit, CgroupRoomAlongThePath) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  FakeCgroups cg;
  cg.Put("svc.slice/memory.max", std::to_string(100 * kMiB) + "\n");
  cg.Put("svc.slice/memory.current", std::to_string(30 * kMiB) + "\n");
  cg.Put("svc.slice/memory.stat", "anon 1\nfile 2\ninactive_file " + std::to_string(10 * kMiB) + "\n");
  cg.Put("svc.slice/app.service/memory.max", "max\n");
  cg.Put("svc.slice/app.service/memory.current", std::to_string(25 * kMiB) + "\n");
  cg.Put("svc.slice/small.service/memory.max", std::to_string(65 * kMiB) + "\n");
  cg.Put("svc.slice/small.service/memory.current", std::to_string(20 * kMiB) + "\n");
  cg.Put("svc.slice/small.service/memory.stat", "inactive_file " + std::to_string(4 * kMiB) + "\n");
  cg.Put("svc.slice/over.service/memory.max", std::to_string(10 * kMiB) + "\n");
  cg.Put("svc.slice/over.service/memory.current", std::to_string(12 * kMiB) + "\n");
  cg.Put("svc.slice/unread.service/memory.max", std::to_string(90 * kMiB) + "\n");
  cg.Put("memory/job/memory.limit_in_bytes", std::to_string(50 * kMiB) + "\n");
  cg.Put("memory/job/memory.usage_in_bytes", std::to_string(20 * kMiB) + "\n");
  cg.Put("memory/job/memory.stat", "inactive_file 999999999\ntotal_inactive_file " + std::to_string(5 * kMiB) + "\n");
  cg.Put("memory/free/memory.limit_in_bytes", "9223372036854771712\n");
  cg.Put("memory/free/memory.usage_in_bytes", std::to_string(20 * kMiB) + "\n");
  struct Case {
    const char* proc_self_cgroup;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"0::/svc.slice/app.service\n", 80 * kMiB},  // the parent's room holds for the child
      {"0::/svc.slice/small.service\n", 49 * kMiB},
      {"0::/svc.slice/over.service\n", 0},  // charged beyond its limit: no room at all
      {"0::/svc.slice/unread.service\n", 80 * kMiB},  // its limit alone bounds, the parent's room is less
      {"0::/\n", std::nullopt},
      {"0::/elsewhere\n", std::nullopt},
      {"5:memory:/job\n4:cpu,cpuacct:/job\n", 35 * kMiB},
      {"5:cpuset,memory:/free\n", std::nullopt},  // v1's "no limit"
      {"5:memory:/job\n0::/svc.slice/app.service\n", 35 * kMiB},
      {"garbage\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proc_self_cgroup);
    EXPECT_EQ(CgroupMemoryRoom(c.proc_self_cgroup, cg.path()), c.want);
  }
}

// The same through the process's own figures, as DeriveKey sees them: with
// the default cost (64 MiB), a 65 MiB cgroup with 16 MiB in use is refused
// before anything is allocated; the same cgroup whose use is mostly page
// cache is not.
TEST(DeriveKey, RefusedWhenTheCgroupHasNoRoomLeft) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  FakeCgroups cg;
  cg.Put("proc-self-cgroup", "0::/vaulton.service\n");
  cg.Put("vaulton.service/memory.max", std::to_string(65 * kMiB) + "\n");
  cg.Put("vaulton.service/memory.current", std::to_string(20 * kMiB) + "\n");
  setenv("VAULTON_TEST_PROC_CGROUP", (cg.path() + "/proc-self-cgroup").c_str(), 1);
  setenv("VAULTON_TEST_CGROUP_ROOT", cg.path().c_str(), 1);
  testing::ScopedCheapKdf cheap;
  Params argon = Make(Algorithm::kArgon2id, 16, kArgon2Time, kArgon2Memory, 4, 0);
  struct Case {
    uint64_t inactive_file;
    bool derived;
  } cases[] = {{4 * kMiB, false}, {19 * kMiB, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inactive_file);
    cg.Put("vaulton.service/memory.stat", "inactive_file " + std::to_string(c.inactive_file) + "\n");
    auto k = DeriveKey(AsBytes("secret"), &argon);
    ASSERT_EQ(k.has_value(), c.derived) << (k ? "" : k.error().message);
    if (!k) {
      EXPECT_EQ(k.error().message,
                "argon2id memory too large: 65536 KiB (this system can provide at most 50176 KiB)");
    }
  }
  unsetenv("VAULTON_TEST_PROC_CGROUP");
  unsetenv("VAULTON_TEST_CGROUP_ROOT");
}

TEST(DeriveKey, EmptyKeyMaterial) {
  Params pbkdf2 = Make(Algorithm::kPBKDF2, 16, 0, 0, 0, 100000);
  EXPECT_TRUE(DeriveKey({}, &pbkdf2));
  Params argon = Make(Algorithm::kArgon2id, 16, 1, 32768, 1, 0);
  auto k = DeriveKey({}, &argon);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message, "argon2id cannot derive a key from empty key material");
}

// The lanes run on threads of ours; libgcrypt's own single-threaded run of
// the same parameters must give the same key.
TEST(Argon2id, ThreadedLanesMatchSequentialRun) {
  ASSERT_TRUE(gcrypt::EnsureInitialized());
  const auto pw = AsBytes("correct horse");
  const auto salt = AsBytes("0123456789abcdef");
  auto ours = Argon2id(pw, salt, 2, 65536, 4, 32);
  ASSERT_TRUE(ours);

  const unsigned long params[4] = {32, 2, 65536, 4};
  gcry_kdf_hd_t h;
  ASSERT_EQ(gcry_kdf_open(&h, GCRY_KDF_ARGON2, GCRY_KDF_ARGON2ID, params, 4, pw.data(), pw.size(), salt.data(),
                          salt.size(), nullptr, 0, nullptr, 0),
            0u);
  ASSERT_EQ(gcry_kdf_compute(h, nullptr), 0u);
  uint8_t theirs[32];
  ASSERT_EQ(gcry_kdf_final(h, 32, theirs), 0u);
  gcry_kdf_close(h);
  EXPECT_EQ(testing::Hex(*ours), testing::Hex(theirs));
}

// Our PBKDF2 against libgcrypt's over keys shorter than, equal to and longer
// than a SHA-512 block, salts around the 16-byte minimum and beyond, and
// outputs of one and of several blocks.
TEST(Pbkdf2Sha512, MatchesLibgcrypt) {
  ASSERT_TRUE(gcrypt::EnsureInitialized());
  auto theirs = [](const std::vector<uint8_t>& pw, const std::vector<uint8_t>& salt, unsigned long count,
                   size_t length) {
    static const uint8_t kEmpty = 0;
    std::vector<uint8_t> out(length);
    EXPECT_EQ(gcry_kdf_derive(pw.empty() ? &kEmpty : pw.data(), pw.size(), GCRY_KDF_PBKDF2, GCRY_MD_SHA512,
                              salt.data(), salt.size(), count, out.size(), out.data()),
              0u);
    return out;
  };
  auto bytes = [](size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
  };
  struct Case { size_t password, salt; unsigned long count; size_t length; };
  std::vector<Case> cases;
  for (size_t pw : {0, 5, 127, 128, 129, 200}) {
    for (size_t salt : {16, 17, 100}) {
      for (unsigned long count : {1ul, 2ul, 1000ul}) cases.push_back({pw, salt, count, 32});
    }
  }
  cases.push_back({11, 16, 3, 64});
  cases.push_back({11, 16, 3, 65});
  cases.push_back({200, 17, 5, 200});
  cases.push_back({25, 16, 500000, 32});
  for (const Case& c : cases) {
    auto pw = bytes(c.password, 0x31);
    auto salt = bytes(c.salt, 0xa5);
    auto ours = Pbkdf2Sha512(pw, salt, c.count, c.length);
    ASSERT_TRUE(ours) << ours.error().message;
    EXPECT_EQ(testing::Hex(*ours), testing::Hex(theirs(pw, salt, c.count, c.length)))
        << "password " << c.password << ", salt " << c.salt << ", count " << c.count << ", length " << c.length;
  }
}

// Arguments PBKDF2 cannot take come back as errors.
TEST(Pbkdf2Sha512, RefusesWhatCannotBeDerived) {
  const std::vector<uint8_t> salt(16, 1);
  EXPECT_FALSE(Pbkdf2Sha512(AsBytes("pw"), {}, 10, 32));
  EXPECT_FALSE(Pbkdf2Sha512(AsBytes("pw"), salt, 0, 32));
  EXPECT_FALSE(Pbkdf2Sha512(AsBytes("pw"), salt, 10, 0));
}

class PublishedVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(PublishedVectors, Match) {
  const Vector& v = GetParam();
  auto want = v.Bytes("key");
  Result<memzero::SecretBytes> got = Errorf("unknown kind");
  if (v.Has("iterations")) {
    got = Pbkdf2Sha512(v.Bytes("password"), v.Bytes("salt"), std::stoull(v.Text("iterations")), want.size());
  } else {
    got = Argon2id(v.Bytes("password"), v.Bytes("salt"), std::stoul(v.Text("passes")),
                   std::stoul(v.Text("memory")), std::stoul(v.Text("lanes")), want.size());
  }
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(testing::Hex(*got), testing::Hex(want));
}

INSTANTIATE_TEST_SUITE_P(Kdf, PublishedVectors,
                         ::testing::ValuesIn(ReadVectorDir(VAULTON_TEST_DATA "/vectors/kdf", ".vec")),
                         [](const auto& info) {
                           std::string n = info.param.Name();
                           for (char& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace vaulton::kdf
