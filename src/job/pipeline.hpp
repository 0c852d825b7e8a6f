// A stream of pieces through three stages at once: a reader fills pieces on
// a thread of its own, the calling thread works on them in place (seals or
// opens them), a writer takes them on a thread of its own. The pieces are
// buffers that move from stage to stage, never copied, at most a few of
// them in flight, so memory stays small and bounded whatever the stream's
// length, and the disk, the cipher and the other side of the disk work at
// the same time instead of one after another.
#pragma once

#include <cstddef>
#include <functional>

#include "base/error.hpp"
#include "container/container.hpp"

namespace vaulton::job {

using container::Piece;

// What a pipeline does with each piece, in the stream's order.
struct Stages {
  // Fills the next piece (its `size`, and `last` on the final one). On a
  // thread of its own.
  std::function<Status(Piece&)> read;
  // Works on the piece in place. On the calling thread.
  std::function<Status(Piece&)> transform;
  // Takes the piece; its buffer goes back to the reader afterwards. On a
  // thread of its own.
  std::function<Status(Piece&)> write;
};

// Pieces in flight at most: read ahead, being worked on, waiting to be
// written.
inline constexpr size_t kPipelineDepth = 4;

// Runs every piece of a stream through the stages until the piece marked
// last has been written. The first failure in the stream's order (the
// earliest piece, and of one piece the earliest stage: what a run of the
// stages one after another would have met first among those that happened)
// ends the run: the pieces before the failing one still go through every
// stage, as one stage after another would have taken them, no stage takes
// a piece after it, all threads have ended when this returns, and that
// failure is returned unchanged. An
// operation given up by its waiter (activity::Meter) stops the same way at
// its next piece, with "operation cancelled". The helper threads tick the
// calling thread's meter. Where no thread can be had, the stages run one
// after another on the calling thread. An exception a stage lets out on a
// helper thread becomes its failure ("out of memory" for an allocation).
[[nodiscard]] Status RunPipeline(const Stages& stages, size_t depth = kPipelineDepth);

}  // namespace vaulton::job
