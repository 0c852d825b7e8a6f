#include "progress/progress.hpp"

namespace vaulton::progress {

Bar Bar::New(int total, std::string_view description) {
  Bar b;
  b.total_ = total;
  b.description_ = std::string(description);
  return b;
}
void Bar::Update(std::string_view) { ++current_; }
void Bar::UpdateSimple() { ++current_; }
void Bar::Finish() {}
std::string truncate(std::string_view name) { return std::string(name); }

}  // namespace vaulton::progress
