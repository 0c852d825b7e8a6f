/*
 * Ends a failed run with status 1 through guard::Exit; Fatal reports first.
 */
#include "base/guard.hpp"
#include "cli/command.hpp"
#include "format/format.hpp"

namespace vaulton::cli {

void ExitFailure() { guard::Exit(1); }

void Fatal(std::string_view message) {
  format::Error(message);
  ExitFailure();
}

}  // namespace vaulton::cli
