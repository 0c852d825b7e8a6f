#include "cli/folder.hpp"

namespace vaulton::cli {

Status decryptToTmpfs(const std::vector<std::string>&, std::span<const uint8_t>) {
  return Errorf("--tmpfs is not built yet");
}

}  // namespace vaulton::cli
