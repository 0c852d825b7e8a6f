// A sink that compresses what it is given into one zstd frame, on every
// core, and hands the frame on to another sink as it is produced.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "archive/archive.hpp"

namespace vaulton::archive {

class ZstdSink {
 public:
  // `level` 1-19; `out` must outlive this sink.
  ZstdSink(const Sink& out, int level);
  ~ZstdSink();
  ZstdSink(const ZstdSink&) = delete;
  ZstdSink& operator=(const ZstdSink&) = delete;

  // Sets the compressor up; fails when the library refuses a parameter or
  // memory runs out.
  [[nodiscard]] Status Open();
  [[nodiscard]] Status Write(std::span<const uint8_t> data);
  // Ends the frame and hands on what is left of it.
  [[nodiscard]] Status Close();

  // The workers used on this machine at `level`, and the job size they each
  // take, chosen so that the whole compressor stays well under 100 MiB.
  static int Workers(int level);
  static size_t JobSize(int level);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vaulton::archive
