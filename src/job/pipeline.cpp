// The three-stage pipeline: see pipeline.hpp.
#include "job/pipeline.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/activity.hpp"

namespace vaulton::job {
namespace {

enum Stage { kRead, kTransform, kWrite };

using Owned = std::unique_ptr<Piece>;

// The shared state of one run: the pieces between the stages (each queue
// in the stream's order), whether the run has stopped, and its first
// failure.
class Run {
 public:
  explicit Run(size_t depth) {
    for (size_t i = 0; i < depth; ++i) empty_.push_back(std::make_unique<Piece>());
  }

  // Piece `index` for `stage`, once it is there; nullptr once the run has
  // stopped short of it (or the threads were never let go). A run that
  // failed still takes the pieces before the failing one through every
  // stage, as a run of the stages one after another would have.
  Owned Take(Stage stage, uint64_t index) {
    std::unique_lock lock(m_);
    auto& q = Before(stage);
    auto ended = [&] { return stopped_ && index >= limit_; };
    wake_[stage].wait(lock, [&] { return ended() || (started_ && !q.empty()); });
    if (ended()) return nullptr;
    Owned p = std::move(q.front());
    q.pop_front();
    return p;
  }

  // Hands a piece `stage` is done with on to the next stage (the reader's
  // next stage is the writer's: the piece's buffer comes back to it).
  void Pass(Stage stage, Owned p) {
    {
      std::lock_guard lock(m_);
      After(stage).push_back(std::move(p));
    }
    wake_[(stage + 1) % 3].notify_one();
  }

  // `stage` failed on piece `index`: the run stops at that piece, and the
  // failure is kept if it is the first in the stream's order.
  void Failed(uint64_t index, Stage stage, Error e) {
    {
      std::lock_guard lock(m_);
      if (!error_ || std::pair(index, stage) < std::pair(error_index_, error_stage_)) {
        error_ = std::move(e);
        error_index_ = index;
        error_stage_ = stage;
      }
      limit_ = stopped_ ? std::min(limit_, index) : index;
      stopped_ = true;
    }
    WakeAll();
  }

  // The threads may begin; or, with `go` false, must end at once.
  void Start(bool go) {
    {
      std::lock_guard lock(m_);
      started_ = go;
      if (!go) {
        stopped_ = true;
        limit_ = 0;
      }
    }
    WakeAll();
  }

  // After every thread has ended.
  Status Outcome() {
    if (error_) return Fail(std::move(*error_));
    return Ok();
  }

  // A piece of the pool, for the run on the calling thread alone.
  Piece& Any() { return *empty_.front(); }

 private:
  void WakeAll() {
    for (auto& cv : wake_) cv.notify_all();
  }
  std::deque<Owned>& Before(Stage stage) { return stage == kRead ? empty_ : stage == kTransform ? read_ : sealed_; }
  std::deque<Owned>& After(Stage stage) { return stage == kRead ? read_ : stage == kTransform ? sealed_ : empty_; }

  std::mutex m_;
  std::condition_variable wake_[3];  // each stage waits on its own
  std::deque<Owned> empty_, read_, sealed_;  // waiting for the reader, the transform, the writer
  bool started_ = false;
  bool stopped_ = false;
  uint64_t limit_ = 0;  // once stopped: the first piece no stage takes
  std::optional<Error> error_;
  uint64_t error_index_ = 0;
  Stage error_stage_ = kRead;
};

// A stage's call, with any exception it lets out as its failure.
Status Call(const std::function<Status(Piece&)>& fn, Piece& p) noexcept {
  try {
    return fn(p);
  } catch (const std::bad_alloc&) {
    return Errorf("out of memory");
  } catch (const std::exception& e) {
    return Errorf("{}", e.what());
  } catch (...) {
    return Errorf("unexpected failure");
  }
}

Error Cancelled() { return Error{"operation cancelled", Code::kCancelled}; }

// One stage's loop over the stream; ends after the last piece, or once the
// run stops.
void Loop(Run& run, Stage stage, const std::function<Status(Piece&)>& fn) {
  for (uint64_t index = 0;; ++index) {
    Owned p = run.Take(stage, index);
    if (!p) return;
    if (stage != kTransform && activity::GivenUp()) return run.Failed(index, stage, Cancelled());
    if (stage == kRead) {
      p->size = 0;
      p->last = false;
    }
    if (auto st = Call(fn, *p); !st) return run.Failed(index, stage, st.error());
    const bool last = p->last;
    run.Pass(stage, std::move(p));
    if (last) return;
  }
}

// The stages one after another on one piece, on the calling thread.
Status RunInTurn(const Stages& stages, Piece& p) {
  for (;;) {
    if (activity::GivenUp()) return Fail(Cancelled());
    p.size = 0;
    p.last = false;
    VTN_TRY(Call(stages.read, p));
    VTN_TRY(Call(stages.transform, p));
    VTN_TRY(Call(stages.write, p));
    if (p.last) return Ok();
  }
}

}  // namespace

Status RunPipeline(const Stages& stages, size_t depth) {
  Run run(depth < 2 ? 2 : depth);
  activity::Meter* meter = activity::Current();
  auto helper = [&](Stage stage, const std::function<Status(Piece&)>& fn) {
    return std::thread([&run, meter, stage, &fn] {
      activity::ScopedMeter measured(meter);
      Loop(run, stage, fn);
    });
  };
  std::thread reader, writer;
  try {
    reader = helper(kRead, stages.read);
    writer = helper(kWrite, stages.write);
  } catch (const std::system_error&) {
    // Whichever thread did start ends without touching a piece.
    run.Start(false);
    if (reader.joinable()) reader.join();
    return RunInTurn(stages, run.Any());
  }
  run.Start(true);
  Loop(run, kTransform, stages.transform);
  reader.join();
  writer.join();
  return run.Outcome();
}

}  // namespace vaulton::job
