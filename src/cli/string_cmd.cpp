/*
 * Both handlers hand Fatal a fixed message, whatever flags or text they are given.
 */
#include "cli/command.hpp"

namespace vaulton::cli {

void runStringEncrypt(const Command&, const Args&) { Fatal("the string encrypt command is not built yet"); }

void runStringDecrypt(const Command&, const Args&) { Fatal("the string decrypt command is not built yet"); }

}  // namespace vaulton::cli
