/*
 * Hands Fatal a fixed message, whatever the command line holds.
 */
#include "cli/command.hpp"

namespace vaulton::cli {

void runReveal(const Command&, const Args&) { Fatal("the reveal command is not built yet"); }

}  // namespace vaulton::cli
