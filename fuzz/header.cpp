// The opened header: any bytes are either refused with the one decryption
// failure or give parameters whose stored name passes the name rules.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "container/container.hpp"
#include "container/v6.hpp"

using namespace vaulton::container;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = parseV6Header(std::span(data, size));
  if (!r) {
    if (r.error().message != kDecryptFailed) std::abort();
    return 0;
  }
  if (!r->Filename.empty() && !validateFilename(r->Filename)) std::abort();
  if (r->Filename.size() > kMaxFilenameLength) std::abort();
  if (r->InnerSalt.size() > size) std::abort();
  return 0;
}
