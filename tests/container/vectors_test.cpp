// Known-answer containers under tests/vectors/containers. Each vector names
// the outcome opening it must give; a vector with a seed was sealed with the
// random source replaced by the deterministic stream of that seed, and
// sealing again under the same seed must give the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <iterator>

#include "container/container.hpp"
#include "support/random_stream.hpp"
#include "support/vectors.hpp"

namespace vaulton::container {
namespace {

using testing::Hex;
using testing::Vector;

// Runs one test per vector: the suite instantiation reads the .vec files, and the test body opens
// each container, compares the result with the recorded outcome and, where a seed is recorded,
// seals again and compares the bytes. The disabled generator further down prints vectors in the
// same field layout, so a field renamed in one place must be renamed in the other.
class ContainerVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(ContainerVectors, OpenAndReseal) {
  const Vector& v = GetParam();
  const auto key = v.Bytes("key_material");
  const auto container = v.Bytes("container");
  const std::string& outcome = v.Text("outcome");

  auto opened = decryptBytes(container, key);
  if (outcome == "ok") {
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(Hex(opened->Plaintext), Hex(v.Bytes("plaintext")));
    EXPECT_EQ(opened->Filename, v.Text("filename"));
  } else {
    ASSERT_FALSE(opened);
    // Each failing outcome: its code and its message.
    const struct {
      std::string_view outcome;
      Code code;
      std::string_view message;
    } failures[] = {
        {"too-small", Code::kTooSmall, kTooSmall},
        {"decrypt-failed", Code::kDecryptFailed, kDecryptFailed},
        {"damaged", Code::kDamaged, kDamaged},
    };
    // Searching a table makes an outcome word that is misspelt in a vector file fail here by name;
    // the assertion after it also stops the test before the end pointer could be dereferenced.
    const auto* want = std::find_if(std::begin(failures), std::end(failures),
                                    [&](const auto& f) { return f.outcome == outcome; });
    ASSERT_NE(want, std::end(failures)) << "unknown outcome " << outcome;
    EXPECT_EQ(opened.error().code, want->code);
    EXPECT_EQ(opened.error().message, want->message);
  }

  // The failing vectors the generator prints carry no seed, so they stop at the check above: their
  // bytes are not what sealing gives.
  if (v.Has("seed")) {
    // Must be in place before encryptV6 draws its random values, and lasts until the end of this
    // block.
    testing::ScopedRandom seeded(v.Text("seed"));
    auto algorithm = kdf::ParseAlgorithm(v.Text("algorithm")).value();
    auto sealed = encryptV6(v.Bytes("plaintext"), key, algorithm, v.Text("filename"));
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_EQ(Hex(*sealed), Hex(container));
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, ContainerVectors,
                         ::testing::ValuesIn(testing::ReadVectorDir(VAULTON_TEST_DATA "/vectors/containers", ".vec")),
                         [](const auto& info) {
                           // gtest accepts only letters, digits and underscores here, and names
                           // must be unique: "pbkdf2 inner, named" becomes "pbkdf2_inner__named",
                           // so two vectors may not differ in punctuation alone.
                           std::string n = info.param.Name();
                           for (char& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

// Writes the vector file to standard output. Run it by hand with
// --gtest_also_run_disabled_tests --gtest_filter='*PrintVectors*' only when
// the set of vectors changes; the format itself must never change them.
TEST(ContainerVectorsGenerator, DISABLED_PrintVectors) {
  struct Spec {
    std::string name, seed, algorithm, filename;
    std::vector<uint8_t> plaintext;
  };
  std::vector<uint8_t> binary;
  // The cast wraps modulo 256: i = 37 gives 259, stored as 3. As 7 is odd, the 512 bytes hold
  // every byte value exactly twice.
  for (int i = 0; i < 512; ++i) binary.push_back(static_cast<uint8_t>(i * 7));
  const std::string text = "Meet me at the old mill at noon.\n";
  const std::vector<Spec> specs = {
      {"pbkdf2 inner, named", "vaulton vector 1", "pbkdf2", "notes.txt", {text.begin(), text.end()}},
      {"argon2id inner, empty, unnamed", "vaulton vector 2", "argon2id", "", {}},
      {"argon2id inner, binary, UTF-8 name", "vaulton vector 3", "argon2id", "données.bin", binary},
  };
  const std::string key = "correct horse battery staple";
  std::vector<uint8_t> first;
  std::cout << "# Known-answer v6 containers (see tests/container/vectors_test.cpp).\n";
  for (const auto& s : specs) {
    // Seeded anew for each vector, so its bytes don't depend on the vectors before it and the test
    // can reseal it alone.
    testing::ScopedRandom seeded(s.seed);
    auto c = encryptV6(s.plaintext, memzero::AsBytes(key), kdf::ParseAlgorithm(s.algorithm).value(), s.filename);
    ASSERT_TRUE(c);
    // Keeps the first sealed container, from which the three failing vectors below are made.
    if (first.empty()) first.assign(c->begin(), c->end());
    std::cout << "\nname: " << s.name << "\noutcome: ok\nkey_material: " << key << "\nseed: " << s.seed
              << "\nalgorithm: " << s.algorithm << "\nplaintext_hex: " << Hex(s.plaintext)
              << "\nfilename: " << s.filename << "\ncontainer_hex: " << Hex(*c) << "\n";
  }
  auto failure = [&](const std::string& name, const std::string& outcome, const std::string& k,
                     std::span<const uint8_t> bytes) {
    std::cout << "\nname: " << name << "\noutcome: " << outcome << "\nkey_material: " << k
              << "\ncontainer_hex: " << Hex(bytes) << "\n";
  };
  failure("first vector, wrong key", "decrypt-failed", "correct horse battery stapler", first);
  // The cut leaves the length block and header whole, so the key is shown to be right and the
  // outcome is damaged, not decrypt-failed.
  failure("first vector, cut by one byte", "damaged", key, std::span(first).first(first.size() - 1));
  // One byte under the 156-byte minimum, so the size is refused even though the key is right.
  failure("first vector, first 155 bytes", "too-small", key, std::span(first).first(155));
}

}  // namespace
}  // namespace vaulton::container
