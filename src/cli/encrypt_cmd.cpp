/*
 * Answers the encrypt command with a fatal error, whatever its arguments.
 */
#include "cli/command.hpp"

namespace vaulton::cli {

void runEncrypt(const Command&, const Args&) { Fatal("the encrypt command is not built yet"); }

}  // namespace vaulton::cli
