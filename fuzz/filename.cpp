// Stored names: the rules accept or refuse any bytes without fault, and an
// accepted name can never lead out of the folder it is written into.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "container/container.hpp"

using namespace vaulton::container;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  auto st = validateFilename(name);
  (void)isWindowsReservedFilename(name);
  if (!st) {
    if (st.error().message.empty()) std::abort();
    return 0;
  }
  if (name.empty() || name == ".." || name.find('/') != name.npos || name.find('\0') != name.npos) {
    std::abort();
  }
  return 0;
}
