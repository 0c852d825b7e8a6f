/*
 * The functions that return a Result give an error without reading their parameters, and only
 * StdinIsConsole looks at the running process.
 */
#include "cli/keymaterial.hpp"

#include <unistd.h>

#include "cli/command.hpp"

namespace vaulton::cli {

Result<SecretBytes> getKeyMaterial(bool, bool, const std::string&, const std::string&) {
  return Errorf("key material is not built yet");
}
Result<SecretBytes> getPassword(bool, bool, const std::string&) { return Errorf("not built yet"); }
Result<SecretBytes> readPasswordFromStdin(bool) { return Errorf("not built yet"); }
Result<SecretBytes> readKeyfile(const std::string&) { return Errorf("not built yet"); }
void warnWeakPassword(const SecretBytes&) {}
SecretBytes RequireKeyMaterial(bool, bool, const std::string&, const std::string&) { Fatal("not built yet"); }
// isatty gives 1 only for a terminal, so a pipe or a regular file yields false.
bool StdinIsConsole() { return isatty(STDIN_FILENO) == 1; }

}  // namespace vaulton::cli
