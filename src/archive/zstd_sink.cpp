#include "archive/zstd_sink.hpp"

#include <algorithm>
#include <thread>
#include <vector>
#include <zstd.h>

namespace vaulton::archive {

namespace {

// What one worker holds at the higher levels grows with the window; the
// budget below keeps the sum of the workers, their jobs and the window
// under 100 MiB (measured per level; see README "Benchmarks").
constexpr size_t kBudget = size_t{80} << 20;

Error ZstdError(std::string_view what, size_t code) {
  return Error{fmt::format("{}: {}", what, ZSTD_getErrorName(code))};
}

// The window the library uses at `level` on a large input, as a power of two.
int WindowLog(int level) {
  if (level <= 1) return 19;
  if (level == 2) return 20;
  if (level <= 7) return 21;
  if (level <= 16) return 22;
  return 23;
}

}  // namespace

int ZstdSink::Workers(int level) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // A worker holds its match tables (a few windows; many more for the
  // binary-tree searches of the top levels, measured) and its job, in and out.
  const size_t job = JobSize(level) != 0 ? JobSize(level) : size_t{4} << WindowLog(level);
  const size_t tables = (level >= 17 ? size_t{16} : size_t{4}) << WindowLog(level);
  const size_t each = tables + 2 * job;
  return static_cast<int>(std::min(cores, std::max<size_t>(1, kBudget / each)));
}

size_t ZstdSink::JobSize(int level) {
  // The library's smallest job is 512 KiB; up to level 9 its own choice (a
  // few windows) is small enough, above it the job is held at 4 MiB.
  return level <= 9 ? size_t{0} : size_t{4} << 20;
}

class ZstdSink::Impl {
 public:
  Impl(const Sink& out, int level) : out_(out), level_(level) {}
  ~Impl() { ZSTD_freeCCtx(cctx_); }

  Status Open() {
    cctx_ = ZSTD_createCCtx();
    if (cctx_ == nullptr) return Errorf("failed to create zstd writer: out of memory");
    size_t rc = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level_);
    if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, 1);
    if (!ZSTD_isError(rc)) {
      const int workers = Workers(level_);
      // One worker or none: compressing on the caller's thread is the same
      // single core without the copies.
      if (workers > 1) {
        rc = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_nbWorkers, workers);
        if (!ZSTD_isError(rc) && JobSize(level_) != 0)
          rc = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_jobSize, static_cast<int>(JobSize(level_)));
      }
    }
    if (ZSTD_isError(rc)) return Fail(ZstdError("failed to create zstd writer", rc));
    buffer_.resize(ZSTD_CStreamOutSize());
    return Ok();
  }

  Status Write(std::span<const uint8_t> data) {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    while (in.pos < in.size) VTN_TRY(Step(in, ZSTD_e_continue));
    return Ok();
  }

  Status Close() {
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
      VTN_ASSIGN_OR_RETURN(size_t left, Step(in, ZSTD_e_end));
      if (left == 0) return Ok();
    }
  }

 private:
  Result<size_t> Step(ZSTD_inBuffer& in, ZSTD_EndDirective mode) {
    ZSTD_outBuffer out{buffer_.data(), buffer_.size(), 0};
    const size_t left = ZSTD_compressStream2(cctx_, &out, &in, mode);
    if (ZSTD_isError(left)) return Fail(ZstdError("failed to compress", left));
    if (out.pos > 0) VTN_TRY(out_({buffer_.data(), out.pos}));
    return left;
  }

  const Sink& out_;
  int level_;
  ZSTD_CCtx* cctx_ = nullptr;
  std::vector<uint8_t> buffer_;
};

ZstdSink::ZstdSink(const Sink& out, int level) : impl_(std::make_unique<Impl>(out, level)) {}
ZstdSink::~ZstdSink() = default;
Status ZstdSink::Open() { return impl_->Open(); }
Status ZstdSink::Write(std::span<const uint8_t> data) { return impl_->Write(data); }
Status ZstdSink::Close() { return impl_->Close(); }

}  // namespace vaulton::archive
