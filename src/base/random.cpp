/*
 * An installed replacement is asked first, even for an empty span; otherwise libgcrypt is
 * initialised before it fills a non-empty one.
 */
#include "base/random.hpp"

#include <gcrypt.h>

#include "base/gcrypt_init.hpp"
#include "base/test_point.hpp"

namespace vaulton::random {

Status Fill(std::span<uint8_t> out) {
  if (const testpoint::RandomSource* replaced = testpoint::Random()) return (*replaced)(out);
  if (out.empty()) return Ok();
  VTN_TRY(gcrypt::EnsureInitialized());
  gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
  return Ok();
}

}  // namespace vaulton::random
