// Cancellation and time limits of the encrypt and decrypt batches: a claim
// on the process guard that turns the first SIGINT or SIGTERM into a
// cancelled context, and wrappers that run one engine file operation on a worker thread while
// the batch waits for the first of its result, the per-file time limit or
// cancellation. Workers whose wait ended early are abandoned, never stopped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/guard.hpp"
#include "job/files.hpp"
#include "job/run.hpp"
#include "kdf/kdf.hpp"
#include "memzero/memzero.hpp"

namespace vaulton::cli {

// The per-file stall limit the commands use.
inline constexpr std::chrono::seconds kPerFileTimeout{180};

inline constexpr std::string_view kCancellationNotice = "Cancellation requested - finishing current operation...";

// The cancellation context of one batch and its claim on SIGINT and SIGTERM.
// Cancel() is the cancel operation: it cancels the context and gives the
// signals back to the guard (a signal being handled is waited for). The
// destructor does the same.
class CancelContext {
 public:
  CancelContext(const CancelContext&) = delete;
  CancelContext& operator=(const CancelContext&) = delete;
  ~CancelContext();

  std::stop_token Token() const { return source_.get_token(); }
  // True once cancelled, by a signal or by Cancel(); never waits.
  bool Done() const { return source_.stop_requested(); }
  void Cancel();

 private:
  friend Result<std::unique_ptr<CancelContext>> setupSignalHandler();
  CancelContext() = default;

  std::stop_source source_;
  std::optional<guard::Claim> claim_;
};

// Claims SIGINT and SIGTERM for the batch. The first of them prints the
// cancellation notice as an error banner on a line of its own (on the
// guard's watcher thread; the progress line, with any "^C" a terminal echoed
// on it, is erased first) and cancels the context; the next one, like
// SIGHUP and SIGQUIT at any time, runs the clean-ups (the unfinished output
// of the file in flight) and ends the process by the signal.
[[nodiscard]] Result<std::unique_ptr<CancelContext>> setupSignalHandler();

// One file's context: the batch's cancellation plus the stall limit, the
// longest time the file's operation may go without moving a byte.
struct FileContext {
  std::stop_token cancel;
  std::chrono::nanoseconds limit;  // also shown in the time-out message
};
FileContext WithTimeout(std::stop_token cancel, std::chrono::nanoseconds limit);

// A duration the way people read it in messages: "3m0s", "2s", "1.5s",
// "250ms", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Runs `op` on a detached worker and waits for the first of its result, the
// context's cancellation, or the stall limit passing since the operation
// last read or wrote (its start, before the first piece): a slow but steady
// file is never cut, a stuck one is. A worker whose wait ended early is
// abandoned: it names no output, so the file, reported as failed with
// "(nothing was written)", never appears later (one already naming its
// output is let finish and reported as it ends). The worker owns `op` (and
// whatever it captured) until it finishes, so an abandoned worker never
// touches freed memory. No exception leaves the worker: an allocation
// failure becomes the error "out of memory", anything else its own message.
[[nodiscard]] job::FileResult runWithTimeout(const FileContext& ctx, std::function<job::FileResult()> op);

// The key material is shared with the worker, which keeps it alive when its
// wait is abandoned.
using SharedKey = std::shared_ptr<const memzero::SecretBytes>;

// A file sealed beside itself (named `outputName`, else after itself) and a
// container file opened beside itself, each on a worker under the limit.
// The input stays; the result holds it as it was opened.
[[nodiscard]] job::FileResult sealFileWithTimeout(const FileContext& ctx, const job::Named& input,
                                                  SharedKey keyMaterial, kdf::Algorithm algorithm,
                                                  const std::string& outputName);

[[nodiscard]] job::FileResult openFileWithTimeout(const FileContext& ctx, const job::Named& input,
                                                  SharedKey keyMaterial);

}  // namespace vaulton::cli
