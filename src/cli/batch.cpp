#include "cli/batch.hpp"

#include <string_view>

#include "cli/cancel.hpp"
#include "cli/command.hpp"
#include "format/format.hpp"
#include "progress/progress.hpp"

namespace vaulton::cli {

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
  auto bar = progress::Bar::New(static_cast<int>(files.size()), description);
  for (size_t i = 0; i < files.size(); ++i) {
    if ((*cancel)->Done()) {
      results.cancelled = files.size() - i;
      break;
    }
    bar.Update(files[i]);
    FileOutcome outcome = step(**cancel, files[i]);
    results.lines.Add(std::move(outcome.line));
    if (outcome.failed) ++results.failed;
  }
  bar.Finish();
  FinishBatch(results, files.size());
  (*cancel)->Cancel();
}

}  // namespace vaulton::cli
