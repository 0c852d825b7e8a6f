/*
 * Ties each thread to the meter of the operation it works for through a thread-local pointer,
 * which ScopedMeter swaps, and keeps two process-wide byte totals that any thread may add to.
 */
#include "base/activity.hpp"

namespace vaulton::activity {
namespace {

thread_local Meter* t_meter = nullptr;
std::atomic<uint64_t> g_input{0};
std::atomic<uint64_t> g_expected{0};

}  // namespace

// Keeping the previous meter lets scopes nest, provided they end in reverse order on the same
// thread.
ScopedMeter::ScopedMeter(Meter* meter) noexcept : previous_(t_meter) { t_meter = meter; }

ScopedMeter::~ScopedMeter() { t_meter = previous_; }

Meter* Current() noexcept { return t_meter; }

bool GivenUp() noexcept { return t_meter != nullptr && t_meter->Abandoned(); }

void Progress(uint64_t input) noexcept {
  if (input > 0) g_input.fetch_add(input, std::memory_order_relaxed);
  if (t_meter != nullptr) t_meter->Tick();
}

uint64_t InputRead() noexcept { return g_input.load(std::memory_order_relaxed); }

void Expect(uint64_t bytes) noexcept { g_expected.fetch_add(bytes, std::memory_order_relaxed); }

uint64_t Expected() noexcept { return g_expected.load(std::memory_order_relaxed); }

bool MayName() noexcept { return t_meter == nullptr || t_meter->BeginNaming(); }

}  // namespace vaulton::activity
