// Reading a secret line at the console without echo.
#pragma once

#include "base/error.hpp"
#include "memzero/memzero.hpp"

namespace vaulton::cli {

// Reads one line from the terminal on `fd` with echo turned off and gives it
// without its line end. The terminal's mode is restored on every way out;
// an interrupt or termination signal that arrives while the line is read
// restores it too and then ends the process with the signal's default action.
// End of input before any byte is an error (Code::kEndOfInput).
[[nodiscard]] Result<memzero::SecretBytes> ReadLineNoEcho(int fd);

}  // namespace vaulton::cli
