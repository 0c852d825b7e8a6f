#include "cli/command.hpp"

namespace vaulton::cli {

void runHash(const Command&, const Args&) { Fatal("the hash command is not built yet"); }

void runHashes(const Command&, const Args&) { Fatal("the hashes command is not built yet"); }

}  // namespace vaulton::cli
