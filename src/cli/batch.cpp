/*
 * Runs a step over a list of files one after another, under a progress bar and a signal handler,
 * and collects result lines and a failure count for the closing report. Alongside it sits the
 * removal of decrypted containers: Before takes a snapshot, and RemoveEncrypted keeps a file that
 * no longer matches it. Before has to be called ahead of the decryption, or a change made
 * meanwhile goes unnoticed.
 */
#include "cli/batch.hpp"

#include <string_view>

#include "cli/cancel.hpp"
#include "cli/command.hpp"
#include "crypto/crypto.hpp"
#include "secure/secure.hpp"
#include "format/format.hpp"
#include "progress/progress.hpp"

namespace vaulton::cli {

bool ChangedSince(const std::string& path, const struct stat& before) {
  struct stat now;
  if (lstat(path.c_str(), &now) != 0) return false;
  // The change time is compared too, because a modification time can be set back by hand while
  // ctime moves on.
  return now.st_dev != before.st_dev || now.st_ino != before.st_ino || now.st_size != before.st_size ||
         now.st_mtim.tv_sec != before.st_mtim.tv_sec || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
         now.st_ctim.tv_sec != before.st_ctim.tv_sec || now.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
}

struct stat Before(const std::string& file) {
  struct stat st {};
  // Inode 0 marks a file that could not be examined; RemoveEncrypted then keeps it.
  if (lstat(file.c_str(), &st) != 0) st.st_ino = 0;
  return st;
}

Removed RemoveEncrypted(const std::string& file, bool secureDelete, const struct stat& before, bool underProgress) {
  Result<secure::Outcome> d = secure::Outcome{};
  if (before.st_ino == 0 || ChangedSince(file, before)) {
    d = Errorf("{} changed while being decrypted (kept)", file);
  } else {
    d = crypto::deleteFile(file, secureDelete);
  }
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

void RunBatch(const std::vector<std::string>& files, std::string_view description, const BatchStep& step) {
  auto cancel = setupSignalHandler();
  if (!cancel) Fatal(cancel.error().message);
  BatchResults results;
  auto bar = progress::Bar::New(files, description);
  for (size_t i = 0; i < files.size(); ++i) {
    if ((*cancel)->Done()) {
      // Counts the current file too: stopped before the third of five, i is 2 and 3 are cancelled.
      results.cancelled = files.size() - i;
      break;
    }
    bar.Update(Name(files[i]));
    FileOutcome outcome = step(**cancel, files[i]);
    results.lines.Add(std::move(outcome.line));
    if (outcome.failed) ++results.failed;
  }
  bar.Finish();
  FinishBatch(results, files.size());
  (*cancel)->Cancel();
}

}  // namespace vaulton::cli
