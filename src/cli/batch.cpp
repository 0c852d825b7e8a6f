#include "cli/batch.hpp"

#include <string_view>

#include "format/format.hpp"

namespace vaulton::cli {

void ResultLines::Print() const {
  constexpr std::string_view kErrorPrefix = "ERROR ";
  for (const std::string& line : lines) {
    std::string_view l = line;
    if (l.starts_with(kErrorPrefix)) {
      format::Error(l.substr(kErrorPrefix.size()));
    } else {
      format::Success(l);
    }
  }
}

}  // namespace vaulton::cli
