// libgcrypt must be initialised once per process before any other call.
#pragma once

#include <gcrypt.h>

#include "base/error.hpp"

namespace vaulton::gcrypt {

// Thread-safe; cheap after the first call.
[[nodiscard]] Status EnsureInitialized();

// "<what>: <libgcrypt's text>".
Error ToError(gcry_error_t err);

}  // namespace vaulton::gcrypt
