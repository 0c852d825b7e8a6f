#include "fileglob/fileglob.hpp"

namespace vaulton::fileglob {

bool IsGlobPattern(std::string_view arg) { return arg.find_first_of("*?[") != std::string_view::npos; }
Result<ExpandResult> ExpandWithWarnings(std::string_view) { return Errorf("globbing is not built yet"); }
Status validatePattern(std::string_view) { return Ok(); }
Result<std::vector<std::string>> Glob(std::string_view) { return Errorf("globbing is not built yet"); }

}  // namespace vaulton::fileglob
