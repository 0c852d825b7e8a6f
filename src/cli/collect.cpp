#include "cli/collect.hpp"

namespace vaulton::cli {

Result<fileglob::ExpandResult> collectFiles(const Args&) { return Errorf("file collection is not built yet"); }

}  // namespace vaulton::cli
