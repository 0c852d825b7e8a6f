// Progress of a file operation, for the per-file stall limit: the thread
// that runs the operation carries a Meter, and the engine's read and write
// loops tick it after every piece they move. An operation given up by its
// waiter is told so before it names its output, so a file reported as
// failed never appears later. A thread without a meter ticks nothing.
//
// The same ticks count the bytes of input read (file contents, containers,
// standard input) for the whole process, whatever thread reads them: the
// live progress line shows how far that count has come.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vaulton::activity {

using Clock = std::chrono::steady_clock;

// When the operation measured last moved bytes (its start until then), and
// whether the side waiting for it has given it up. Used from any thread.
class Meter {
 public:
  Meter() noexcept : last_(Clock::now().time_since_epoch().count()) {}
  void Tick() noexcept { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::time_point Last() const noexcept {
    return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed)));
  }

  // The waiting side gives the operation up: from now on it names no output.
  // False when it has already begun to name one; it then runs to its end.
  bool Abandon() noexcept { return Settle(kAbandoned) == kAbandoned; }
  // The operation is about to give its output a name: false once abandoned.
  bool BeginNaming() noexcept { return Settle(kNaming) == kNaming; }
  // Whether the waiting side has given the operation up.
  bool Abandoned() const noexcept { return state_.load() == kAbandoned; }

 private:
  enum State { kRunning, kNaming, kAbandoned };
  // Moves from running to `to`; gives the state that holds afterwards.
  State Settle(State to) noexcept {
    int expected = kRunning;
    if (state_.compare_exchange_strong(expected, to)) return to;
    return static_cast<State>(expected);
  }

  std::atomic<Clock::rep> last_;
  std::atomic<int> state_{kRunning};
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

// The calling thread's meter, or nullptr: helper threads of one operation
// take it with a ScopedMeter of their own.
Meter* Current() noexcept;

// Whether the calling thread's operation has been given up (never on a
// thread without a meter).
bool GivenUp() noexcept;

// Bytes were read or written: ticks the calling thread's meter, if any, and
// adds `input` (bytes of input just read; 0 for output) to the count.
void Progress(uint64_t input = 0) noexcept;

// Bytes of input read by the process so far.
uint64_t InputRead() noexcept;

// An input of `bytes` was opened and is about to be read (once per pass):
// the live progress line takes it as its total where it was given none.
void Expect(uint64_t bytes) noexcept;
// Bytes announced by Expect so far.
uint64_t Expected() noexcept;

// Called just before an output gets its final name: false when the calling
// thread's operation has been given up, which then must leave no output.
// True on a thread without a meter.
bool MayName() noexcept;

}  // namespace vaulton::activity
