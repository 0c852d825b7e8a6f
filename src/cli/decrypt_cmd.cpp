#include "cli/command.hpp"

namespace vaulton::cli {

void runDecrypt(const Command&, const Args&) { Fatal("the decrypt command is not built yet"); }

}  // namespace vaulton::cli
