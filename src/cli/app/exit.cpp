#include "base/guard.hpp"
#include "cli/app/command.hpp"
#include "format/format.hpp"
#include "progress/progress.hpp"

namespace vaulton::cli {

void ExitFailure() { guard::Exit(1); }

void Fatal(std::string_view message) {
  progress::ClearLine();
  format::Error(message);
  ExitFailure();
}

}  // namespace vaulton::cli
