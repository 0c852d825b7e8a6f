// Cancellation and time limits of the encrypt and decrypt batches: a signal
// watcher that turns the first SIGINT or SIGTERM into a cancelled context,
// and wrappers that run one engine file operation on a worker thread while
// the batch waits for the first of its result, the per-file time limit or
// cancellation. Workers whose wait ended early are abandoned, never stopped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "cli/batch.hpp"
#include "crypto/crypto.hpp"
#include "kdf/kdf.hpp"
#include "memzero/memzero.hpp"

namespace vaulton::cli {

// The per-file stall limit the commands use.
inline constexpr std::chrono::seconds kPerFileTimeout{180};

inline constexpr std::string_view kCancellationNotice = "\nCancellation requested - finishing current operation...";

// The cancellation context of one batch and its watcher thread. Cancel() is
// the cancel operation: it cancels the context, wakes the watcher, waits for
// it to end and restores the default signal dispositions. The destructor
// does the same.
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
  int wake_fd_ = -1;
  std::thread watcher_;
};

// Installs handlers for SIGINT and SIGTERM (reset to the default after one
// delivery, so a second Ctrl+C ends the process at once) and starts the
// watcher. On a signal the watcher prints the cancellation notice as an
// error banner, cancels the context, restores the dispositions and ends.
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
// touches freed memory.
[[nodiscard]] crypto::FileResult runWithTimeout(const FileContext& ctx, std::function<crypto::FileResult()> op);

// The key material is shared with the worker, which keeps it alive when its
// wait is abandoned.
using SharedKey = std::shared_ptr<const memzero::SecretBytes>;

[[nodiscard]] crypto::FileResult encryptFileWithOptionsTimeout(const FileContext& ctx, const std::string& input,
                                                               SharedKey keyMaterial, kdf::Algorithm algorithm,
                                                               crypto::FileOptions options,
                                                               const std::string& outputName);

[[nodiscard]] crypto::FileResult decryptFileWithTimeout(const FileContext& ctx, const std::string& input,
                                                        SharedKey keyMaterial, crypto::FileOptions options);

// The outcome of an encrypt or decrypt batch: one result line per file
// attempted, and the counts of failed and cancelled files.
struct BatchResults {
  ResultLines lines;
  size_t failed = 0;
  size_t cancelled = 0;
};

// After the progress display has finished: prints the result lines, then
// the summary line when there was more than one file or any was cancelled,
// and ends the process with status 1 when any file failed or was cancelled.
void FinishBatch(const BatchResults& results, size_t total);

// For the modes without cancellation of their own (one output written, then
// the end): from now on SIGINT and SIGTERM first remove the temporary file
// of an output still being written, then end the process by the signal's
// default action as before.
void removeTempFilesOnSignal();

// The same, and the folder `dir` with everything in it is removed too (the
// staging folder of an extraction); an empty `dir` forgets it again.
void removeFolderOnSignal(const std::string& dir);

}  // namespace vaulton::cli
