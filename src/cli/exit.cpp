#include <cstdio>
#include <cstdlib>

#include "cli/command.hpp"
#include "format/format.hpp"

namespace vaulton::cli {

void ExitFailure() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

void Fatal(std::string_view message) {
  format::Error(message);
  ExitFailure();
}

}  // namespace vaulton::cli
