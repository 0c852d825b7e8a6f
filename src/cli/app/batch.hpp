// The result lines of an encrypt or decrypt batch: each file's outcome is
// held while the progress display runs and printed after it has finished.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/app/cancel.hpp"
#include "cli/app/collect.hpp"
#include "job/job.hpp"

namespace vaulton::cli {

// What became of an encrypted file after its plaintext was out.
enum class Removed {
  kNo,           // kept: changed since it was opened, or its removal failed
  kYes,          // removed (with secure deletion: not overwritten, as a warning said)
  kOverwritten,  // overwritten and removed by secure deletion
};

// Removes the encrypted file after its plaintext is safely out, unless it
// is no longer the file `source` described ("<file> changed while being
// decrypted (kept)"); a failure is a warning, never fatal, and so is each
// file secure deletion could not overwrite.
Removed RemoveEncrypted(const job::Source& source, bool secureDelete, bool underProgress = false);

// A line that begins with "ERROR " is printed as an error banner without
// those six characters; every other line as a success line.
struct ResultLines {
  std::vector<std::string> lines;

  void Add(std::string line) { lines.push_back(std::move(line)); }
  void Print() const;
};

// The outcome of an encrypt or decrypt batch: one result line per file
// attempted, and the counts of failed and cancelled files.
struct BatchResults {
  ResultLines lines;
  size_t failed = 0;
  size_t cancelled = 0;
};

// After the progress display has finished: prints the result lines, then
// the summary line when there was more than one file or any was cancelled,
// and ends the process with status 1 when any file failed or was cancelled
// (the clean-ups then remove the unfinished output of an abandoned worker).
void FinishBatch(const BatchResults& results, size_t total);

// One file's outcome in a batch: its result line, and whether the file
// counts as failed.
struct FileOutcome {
  std::string line;
  bool failed = false;
};

// A file that failed with `e`: "ERROR <file>: <message>", a container that
// failed to open noted (NoteOpenFailure).
FileOutcome FailedFile(const std::string& file, const Error& e);

// Runs `step` on each file in order under a progress display with the given
// description and Ctrl+C cancellation (the files not yet begun when it comes
// count as cancelled), then prints the result lines and the summary and ends
// the process with status 1 when any file failed or was cancelled. The step
// gets the batch's cancellation context, for its per-file time limit.
// The inputs' refused named files (that could not be used) count as failed,
// each with its error line in its place among the results.
using BatchStep = std::function<FileOutcome(const CancelContext&, const job::Named&)>;
void RunBatch(const Inputs& inputs, std::string_view description, const BatchStep& step);

// The refused named files as error banners, for a mode that works on its
// files without a batch (it then ends with status 1 after its own work).
void PrintRefused(const Inputs& inputs);

// Inputs with no file to work on: the refused named files as error banners,
// then `none` ("No files to encrypt") as the fatal one.
void RequireFiles(const Inputs& inputs, std::string_view none);

}  // namespace vaulton::cli
