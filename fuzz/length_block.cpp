// The opened length block: any bytes are either refused with the one
// decryption failure or give a header size inside the format's range.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "container/container.hpp"
#include "container/v6.hpp"

using namespace vaulton::container;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = parseV6LengthBlock(std::span(data, size));
  if (!r) {
    if (r.error().message != kDecryptFailed) std::abort();
    return 0;
  }
  if (r->HeaderSize < kMinHeaderSize || r->HeaderSize > kMaxHeaderSize || r->HeaderSize % kHeaderSizeStep != 0) {
    std::abort();
  }
  auto again = buildV6LengthBlock(r->HeaderSize);
  // Flags and reserved bytes are read but not judged: only the front is fixed.
  if (!std::equal(again.begin(), again.begin() + 6, data)) std::abort();
  return 0;
}
