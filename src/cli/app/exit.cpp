/*
 * Ends a failed run with status 1; the Error overload notes the failure first, because
 * ExitFailure's TellJoinedKey depends on that note.
 */
#include "base/guard.hpp"
#include "cli/app/command.hpp"
#include "cli/app/keymaterial.hpp"
#include "format/format.hpp"
#include "progress/progress.hpp"

namespace vaulton::cli {

void ExitFailure() {
  TellJoinedKey();
  guard::Exit(1);
}

void Fatal(std::string_view message) {
  progress::ClearLine();
  format::Error(message);
  ExitFailure();
}

void Fatal(const Error& e) {
  NoteOpenFailure(e);
  Fatal(std::string_view(e.message));
}

}  // namespace vaulton::cli
