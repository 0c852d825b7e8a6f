// A sink that gzips what it is given on every core. The stream is cut into
// pieces of kGzipPiece bytes; each is deflated on a worker into a gzip member
// of its own (no name, time 0), and the members are handed on in the order
// of their pieces. A gzip reader takes members that follow one another as
// one stream, so the whole reads back as the stream that went in. The output
// is the same whatever the number of cores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "archive/archive.hpp"
#include "archive/compressor.hpp"

namespace vaulton::archive {

inline constexpr size_t kGzipPiece = size_t{1} << 20;

// How many workers deflate and how many pieces may be on their way at once
// (handed to the workers or waiting for their turn to be written), and what
// that holds at most.
struct GzipPlan {
  int workers = 1;
  size_t inFlight = 0;
  size_t bytes = 0;
};

// One worker per core, while the pieces they need fit kCompressorBudget.
GzipPlan PlanGzip(unsigned cores);

class GzipSink : public Compressor {
 public:
  // `level` 1-9; `out` must outlive this sink.
  GzipSink(const Sink& out, int level);
  ~GzipSink() override;
  GzipSink(const GzipSink&) = delete;
  GzipSink& operator=(const GzipSink&) = delete;

  // Starts the workers (with none to be had, the pieces are deflated on the
  // caller's thread).
  [[nodiscard]] Status Open();
  [[nodiscard]] Status Write(std::span<const uint8_t> data) override;
  // Deflates the last piece and hands on every member still held.
  [[nodiscard]] Status Close() override;

  // The members handed on so far (for the tests).
  size_t Members() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vaulton::archive
