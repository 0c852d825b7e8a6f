#include "memzero/memzero.hpp"

#include <string.h>

namespace vaulton::memzero {

void Zero(void* p, size_t n) {
  if (p == nullptr || n == 0) return;
  explicit_bzero(p, n);
}

}  // namespace vaulton::memzero
