#include "base/random.hpp"

#include <gcrypt.h>

#include "base/gcrypt_init.hpp"

namespace vaulton::random {
namespace {
Source& Override() {
  static Source s;
  return s;
}
}  // namespace

Status Fill(std::span<uint8_t> out) {
  if (Override()) return Override()(out);
  if (out.empty()) return Ok();
  VTN_TRY(gcrypt::EnsureInitialized());
  gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
  return Ok();
}

void SetSourceForTesting(Source source) { Override() = std::move(source); }
void ResetSource() { Override() = nullptr; }

}  // namespace vaulton::random
