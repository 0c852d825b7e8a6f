// Reading a secret line at the console without echo.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "memzero/memzero.hpp"

namespace vaulton::cli {

// Turns echo off on the terminal `fd`, writes `prompt` to standard error,
// reads one line and gives it without its line end. Echo goes off before the
// prompt appears, so nothing typed after the prompt is ever shown. The
// terminal's mode is restored on every way out; a terminating signal (Ctrl+C,
// Ctrl+\, a hang-up) that arrives while the line is read restores it too,
// through the guard's clean-ups, and then ends the process by the signal.
// End of input before any byte is an error (Code::kEndOfInput).
[[nodiscard]] Result<memzero::SecretBytes> ReadLineNoEcho(int fd, std::string_view prompt);

// For a command whose data goes to standard output (when `writes_stdout`):
// ends the run with an error banner and status 1, before any input is read,
// when standard output was closed at start-up.
void RequireStandardOutput(bool writes_stdout = true);

// Ends the run with `message` (status 1) when standard output is the very
// regular file `input` describes (`< f >> f`, `-o - f >> f`): the output
// would be written into its own input. A socket or pipe on both is fine.
void RefuseOutputOntoInput(const struct stat& input, std::string_view message);

}  // namespace vaulton::cli
