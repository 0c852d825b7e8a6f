/*
 * Hands Fatal a fixed message, whatever the command line holds.
 */
#include "cli/command.hpp"

namespace vaulton::cli {

void runKeygen(const Command&, const Args&) { Fatal("the keygen command is not built yet"); }

}  // namespace vaulton::cli
