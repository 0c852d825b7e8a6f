#include "cli/conceal.hpp"

namespace vaulton::cli {

Result<std::string> generateRandomFilename() { return Errorf("not built yet"); }
HideResult hideOutputFile(const std::string& path) { return {path, Errorf("not built yet")}; }
Status setHiddenAttribute(const std::string&) { return Ok(); }

}  // namespace vaulton::cli
