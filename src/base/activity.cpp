#include "base/activity.hpp"

namespace vaulton::activity {
namespace {

thread_local Meter* t_meter = nullptr;

}  // namespace

ScopedMeter::ScopedMeter(Meter* meter) noexcept : previous_(t_meter) { t_meter = meter; }

ScopedMeter::~ScopedMeter() { t_meter = previous_; }

void Progress() noexcept {
  if (t_meter != nullptr) t_meter->Tick();
}

bool MayName() noexcept { return t_meter == nullptr || t_meter->BeginNaming(); }

}  // namespace vaulton::activity
