// Progress of a file operation, for the per-file stall limit: the thread
// that runs the operation carries a Meter, and the engine's read and write
// loops tick it after every piece they move. A thread without a meter ticks
// nothing.
#pragma once

#include <atomic>
#include <chrono>

namespace vaulton::activity {

using Clock = std::chrono::steady_clock;

// When the operation measured last moved bytes (its start until then). Read
// from any thread.
class Meter {
 public:
  Meter() noexcept : last_(Clock::now().time_since_epoch().count()) {}
  void Tick() noexcept { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::time_point Last() const noexcept {
    return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed)));
  }

 private:
  std::atomic<Clock::rep> last_;
};

// The calling thread's ticks go to `meter` while in scope.
class ScopedMeter {
 public:
  explicit ScopedMeter(Meter* meter) noexcept;
  ~ScopedMeter();
  ScopedMeter(const ScopedMeter&) = delete;
  ScopedMeter& operator=(const ScopedMeter&) = delete;

 private:
  Meter* previous_;
};

// Bytes were read or written: ticks the calling thread's meter, if any.
void Progress() noexcept;

}  // namespace vaulton::activity
