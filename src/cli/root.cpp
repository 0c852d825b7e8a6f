/*
 * Execute returns 0 without reading its arguments, and SetVersion stores nothing.
 */
#include <string>

#include "cli/cli.hpp"

namespace vaulton::cli {

void SetVersion(const std::string&, const std::string&, const std::string&) {}

int Execute(int, char**) { return 0; }

}  // namespace vaulton::cli
