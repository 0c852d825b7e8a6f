/*
 * Streams an opening's plaintext to standard output, noting write failures separately so the final
 * banner can name the right cause.
 */
#include "cli/verified.hpp"

#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "base/io.hpp"
#include "cli/command.hpp"

namespace vaulton::cli {

void PrintVerified(const std::function<Status(const crypto::ByteSink&)>& open, std::string_view writeFailedNote) {
  std::optional<Error> writeError;
  crypto::ByteSink out = [&](std::span<const uint8_t> piece) -> Status {
    if (auto st = io::WriteAll(STDOUT_FILENO, piece, "/dev/stdout"); !st) {
      writeError = st.error();
      return st;
    }
    return Ok();
  };
  if (auto st = open(out); !st) {
    // Tested first because `st` alone does not tell a refused write from a failed opening.
    if (writeError) Fatal(fmt::format("Failed to write to stdout: {}{}", writeError->message, writeFailedNote));
    Fatal(st.error().message);
  }
}

}  // namespace vaulton::cli
