/*
 * Sets up libgcrypt once, without its secure memory, and turns its error codes into Error values.
 */
#include "base/gcrypt_init.hpp"

#include <mutex>

namespace vaulton::gcrypt {

Status EnsureInitialized() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    ok = true;
  });
  // A failed version check is final: call_once never repeats it.
  if (!ok) return Errorf("libgcrypt version mismatch (need {})", GCRYPT_VERSION);
  return Ok();
}

Error ToError(gcry_error_t err) { return Error{gcry_strerror(err)}; }

}  // namespace vaulton::gcrypt
