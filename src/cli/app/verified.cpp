/*
 * Moves data between containers and the standard streams, keeping failures of the stream apart
 * from those of the operation: the sink notes its own error, and Fatal picks the message by it.
 */
#include "cli/app/verified.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "base/io.hpp"
#include "cli/app/command.hpp"

namespace vaulton::cli {

job::ByteSink StdoutSink::Sink() {
  // Captures `this`, so the StdoutSink must outlive the sink it returns.
  return [this](std::span<const uint8_t> bytes) -> Status {
    if (auto st = io::WriteAll(STDOUT_FILENO, bytes, "/dev/stdout"); !st) {
      failure_ = st.error();
      return st;
    }
    return Ok();
  };
}

void StdoutSink::Fatal(const Error& e, std::string_view note) const {
  // Asked first, since a refused write can also come back through the operation as `e`.
  if (failure_) cli::Fatal(fmt::format("Failed to write to stdout: {}{}", failure_->message, note));
  cli::Fatal(e);
}

job::ByteSource StdinSource() {
  return [in = job::FdSource(STDIN_FILENO, "/dev/stdin")](std::span<uint8_t> out) -> Result<size_t> {
    auto n = in(out);
    if (!n) return Fail(Wrap("failed to read standard input", n.error()));
    return n;
  };
}

void PrintVerified(const std::function<Status(const job::ByteSink&)>& open, std::string_view writeFailedNote) {
  StdoutSink out;
  if (auto st = open(out.Sink()); !st) out.Fatal(st.error(), writeFailedNote);
}

Status OpenVerified(job::Input& in, std::span<const uint8_t> key, const job::ByteSink& sink) {
  job::Output out = job::Output::Sink(sink);
  // The stored name that Open returns is dropped here.
  VTN_TRY(job::Open(in, key, out));
  return Ok();
}

Status OpenVerified(const job::Named& file, std::span<const uint8_t> key, const job::ByteSink& sink) {
  VTN_ASSIGN_OR_RETURN(job::Input in, job::Input::File(file, job::Holds::kContainer));
  return OpenVerified(in, key, sink);
}

}  // namespace vaulton::cli
