/*
 * Runs the files of an encrypt or decrypt batch in order and holds their result lines back until
 * the progress bar has finished. RunBatch gathers the lines and counts in a BatchResults, refused
 * inputs included, and hands it to FinishBatch, which prints them and decides whether the process
 * ends with a failure. FailedFile and RemoveEncrypted are helpers for the work on a single file;
 * the latter clears the progress line before it prints a warning under a running bar.
 */
#include "cli/app/batch.hpp"

#include <string_view>

#include "cli/app/command.hpp"
#include "cli/app/keymaterial.hpp"
#include "base/name.hpp"
#include "format/format.hpp"
#include "progress/progress.hpp"

namespace vaulton::cli {

Removed RemoveEncrypted(const job::Source& source, bool secureDelete, bool underProgress) {
  const Name file(source.path());
  auto d = job::RemoveFile(source, secureDelete, fmt::format("{} changed while being decrypted (kept)", file));
  if (!d) {
    if (underProgress) progress::ClearLine();
    format::Warning(fmt::format("Failed to delete encrypted file: {}", d.error().message));
    return Removed::kNo;
  }
  for (const std::string& note : d->notOverwritten) {
    if (underProgress) progress::ClearLine();
    format::Warning(note);
  }
  return secureDelete && d->Overwritten() ? Removed::kOverwritten : Removed::kYes;
}

FileOutcome FailedFile(const std::string& file, const Error& e) {
  NoteOpenFailure(e);
  return {fmt::format("ERROR {}: {}", Name(file), e.message), true};
}

void ResultLines::Print() const {
  constexpr std::string_view kErrorPrefix = "ERROR ";
  for (const std::string& line : lines) {
    std::string_view l = line;
    if (l.starts_with(kErrorPrefix)) {
      format::Error(l.substr(kErrorPrefix.size()));
    } else {
      format::Success(l);
    }
  }
}

void FinishBatch(const BatchResults& results, size_t total) {
  results.lines.Print();
  if (total > 1 || results.cancelled > 0) {
    // Both operands are unsigned, so `total` must include the failed and the cancelled files: 5 in
    // total with 1 failed and 2 cancelled leaves 2.
    const size_t succeeded = total - results.failed - results.cancelled;
    if (results.cancelled > 0) {
      format::Info(fmt::format("Processed {} files: {} succeeded, {} failed, {} cancelled", total, succeeded,
                               results.failed, results.cancelled));
    } else {
      format::Info(fmt::format("Processed {} files: {} succeeded, {} failed", total, succeeded, results.failed));
    }
  }
  if (results.failed > 0 || results.cancelled > 0) ExitFailure();
}

void RunBatch(const Inputs& inputs, std::string_view description, const BatchStep& step) {
  const std::vector<job::Named>& files = inputs.Files;
  const std::vector<Refusal>& refused = inputs.Refused;
  auto cancel = setupSignalHandler();
  if (!cancel) Fatal(cancel.error().message);
  BatchResults results;
  results.failed = refused.size();
  // The refused files' lines go in their places; they were never to run, so
  // none of them counts as cancelled.
  auto next_refused = refused.begin();
  // The cursor only moves forward, so each refusal is added once and they must come sorted by
  // `before`. With three files and refusals at 0 and 2, the order is refusal, file 0, file 1,
  // refusal, file 2.
  auto add_refused = [&](size_t before) {
    for (; next_refused != refused.end() && next_refused->before <= before; ++next_refused) {
      results.lines.Add("ERROR " + next_refused->message);
    }
  };
  auto bar = progress::Bar::New(inputs.Sizes, description);
  for (size_t i = 0; i < files.size(); ++i) {
    if ((*cancel)->Done()) {
      // File i has not begun and counts too: a stop seen at i = 2 of 5 files gives 3.
      results.cancelled = files.size() - i;
      break;
    }
    add_refused(i);
    bar.Update(Name(files[i].path()));
    FileOutcome outcome = step(**cancel, files[i]);
    results.lines.Add(std::move(outcome.line));
    if (outcome.failed) ++results.failed;
  }
  // Adds the refusals placed after the last file and, when the loop broke off, those among the
  // cancelled files.
  add_refused(files.size());
  bar.Finish();
  FinishBatch(results, files.size() + refused.size());
  (*cancel)->Cancel();
}

void PrintRefused(const Inputs& inputs) {
  for (const Refusal& r : inputs.Refused) format::Error(r.message);
}

void RequireFiles(const Inputs& inputs, std::string_view none) {
  if (!inputs.Files.empty()) return;
  PrintRefused(inputs);
  Fatal(none);
}

}  // namespace vaulton::cli
