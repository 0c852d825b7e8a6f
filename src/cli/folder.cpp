#include "cli/folder.hpp"

namespace vaulton::cli {

Status encryptFolder(const std::string&, std::span<const uint8_t>, kdf::Algorithm, FolderOptions) {
  return Errorf("--folder is not built yet");
}
Status decryptAndExtract(const std::string&, std::span<const uint8_t>, bool, bool) {
  return Errorf("--extract is not built yet");
}

}  // namespace vaulton::cli
