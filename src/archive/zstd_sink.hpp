// A sink that compresses what it is given into one zstd frame, on every
// core the memory allows, and hands the frame on to another sink as it is
// produced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "archive/archive.hpp"
#include "archive/compressor.hpp"

namespace vaulton::archive {

// How one zstd frame is compressed: by `workers` threads each taking a job
// of `job` bytes (0 workers: on the caller's thread, with the level's whole
// window carried through), with the match tables and window given as powers
// of two. `bytes` is what the compressor is expected to hold at most.
struct ZstdPlan {
  int workers = 0;
  size_t job = 0;
  int windowLog = 0;
  int chainLog = 0;
  int hashLog = 0;
  bool capped = false;  // the tables are smaller than the level's own
  size_t bytes = 0;
};

// The plan for `level` on a machine with `cores` cores: as many workers as
// there are cores while they fit kCompressorBudget (jobs of one to four windows,
// at least 1 MiB), else one thread; where even one thread at the level's own
// tables does not fit (levels 15 and 19), the tables are made smaller.
ZstdPlan PlanZstd(int level, unsigned cores);

class ZstdSink : public Compressor {
 public:
  // `level` 1-19; `out` must outlive this sink.
  ZstdSink(const Sink& out, int level);
  ~ZstdSink() override;
  ZstdSink(const ZstdSink&) = delete;
  ZstdSink& operator=(const ZstdSink&) = delete;

  // Sets the compressor up; fails when the library refuses a parameter or
  // memory runs out.
  [[nodiscard]] Status Open();
  [[nodiscard]] Status Write(std::span<const uint8_t> data) override;
  // Ends the frame and hands on what is left of it.
  [[nodiscard]] Status Close() override;

  // What the compressor holds now (for the tests of the budget).
  size_t MemoryInUse() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vaulton::archive
