#include "secure/secure.hpp"

namespace vaulton::secure {

Status DeleteFile(const std::string&) { return Errorf("secure deletion is not built yet"); }
Status DeleteFolder(const std::string&) { return Errorf("secure deletion is not built yet"); }
Result<bool> IsRotational(const std::string&) { return Errorf("not built yet"); }

}  // namespace vaulton::secure
