// Standard output for plaintext: the modes that print a container's
// plaintext (reveal, decrypt -o -, decrypt --pipe) write it only once its tag
// has matched, since what reaches standard output cannot be taken back.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "job/run.hpp"

namespace vaulton::cli {

// Standard output as a sink that remembers whether it refused bytes, so a
// failure can be told as the output's or as the operation's own.
class StdoutSink {
 public:
  job::ByteSink Sink();
  // Ends the process with one banner: "Failed to write to stdout: %s"
  // followed by `note` when the output failed, else `e`'s message.
  [[noreturn]] void Fatal(const Error& e, std::string_view note = "") const;

 private:
  std::optional<Error> failure_;
};

// Standard input as a source of data (--pipe); a failure reads
// "failed to read standard input: read /dev/stdin: <reason>".
job::ByteSource StdinSource();

// Runs `open` (a verified decryption into the sink it is given) with
// standard output as the sink. A failure ends the process with one banner:
// the opening's own error, or "Failed to write to stdout: %s" followed by
// `writeFailedNote` when standard output refused the plaintext.
void PrintVerified(const std::function<Status(const job::ByteSink&)>& open, std::string_view writeFailedNote);

// Opens the container `in` holds into `sink`, the plaintext handed on only
// once its tag has matched.
[[nodiscard]] Status OpenVerified(job::Input& in, std::span<const uint8_t> key, const job::ByteSink& sink);
// The same for the container file `file`, with the errors of opening one.
[[nodiscard]] Status OpenVerified(const job::Named& file, std::span<const uint8_t> key, const job::ByteSink& sink);

}  // namespace vaulton::cli
