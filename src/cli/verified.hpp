// Standard output for plaintext: the modes that print a container's
// plaintext (reveal, decrypt -o -, decrypt --pipe) write it only once its tag
// has matched, since what reaches standard output cannot be taken back.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "crypto/crypto.hpp"

namespace vaulton::cli {

// Runs `open` (a verified decryption into the sink it is given) with
// standard output as the sink. A failure ends the process with one banner:
// the opening's own error, or "Failed to write to stdout: %s" followed by
// `writeFailedNote` when standard output refused the plaintext.
void PrintVerified(const std::function<Status(const crypto::ByteSink&)>& open, std::string_view writeFailedNote);

}  // namespace vaulton::cli
